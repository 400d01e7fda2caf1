#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/CLIUsage.hpp"
#include "shared/model/VelantrixConstants.hpp"

using namespace velantrix;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::cout << CLIUsage::shortUsage << '\n';
        return 1;
    }
    const std::string command = argv[1];
    if (command == "version" || command == "--version" || command == "-v") {
        std::cout << "velantrix " << VelantrixConstants::version << '\n';
        return 0;
    }
    if (command == "help" || command == "--help" || command == "-h") {
        std::cout << CLIUsage::helpText << '\n';
        return 0;
    }
    std::cerr << "Unknown command: " << command << '\n';
    std::cout << CLIUsage::shortUsage << '\n';
    return 2;
}
