#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/CommandTable.hpp"

int main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with an error, never end the tool.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> arguments(argv, argv + argc);
    const velantrix::CommandIO io{std::cin, std::cout, std::cerr};
    const int status = velantrix::CommandTable::dispatch(arguments, io);
    std::cout.flush();
    std::cerr.flush();
    return status;
}
