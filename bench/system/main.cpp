// Measures the release programs against the machine's own floor and prints one table (see
// scripts/bench): velantrix_system_bench <folder of the programs> [--quick]
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>

#include "bench/system/Figures.hpp"

using namespace velantrix::bench;

// Exits 2 when the folder is missing; 1 when a measure throws or any row misses its target;
// otherwise 0. The table is printed in both of the last cases, so rows measured before a throw are
// kept.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <folder of the release programs> [--quick]\n";
        return 2;
    }
    // With SIGPIPE ignored, a write to a closed pipe or socket fails as a call instead of killing
    // the bench.
    std::signal(SIGPIPE, SIG_IGN);
    BenchOptions options;
    // --quick is recognised only as the second argument, and it replaces the default round counts
    // and idle seconds with the fixed values below.
    if (argc > 2 && std::strcmp(argv[2], "--quick") == 0) {
        options.hookRounds = 60;
        options.clientRequestsEach = 200;
        options.scaleRounds = 100;
        options.idleSeconds = 5;
        options.sweepRounds = 50;
    }
    ResultTable table;
    try {
        velantrix::bench::BenchedSystem system(argv[1]);
        std::cerr << "hook latency...\n";
        measureHookLatency(system, options, table);
        std::cerr << "socket load, scale and memory...\n";
        measureSocketLoad(system, options, table);
        std::cerr << "idle sweep...\n";
        // The sweep is given the folder path, not the BenchedSystem built from it.
        measureSweepCost(argv[1], options, table);
        std::cerr << "idle cost (2 x " << options.idleSeconds << " s)...\n";
        measureIdleCost(system, options, table);
    } catch (const std::exception& e) {
        table.print(std::cout);
        std::cerr << "velantrix_system_bench: " << e.what() << '\n';
        return 1;
    }
    table.print(std::cout);
    return table.allMet() ? 0 : 1;
}
