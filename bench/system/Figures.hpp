#pragma once

#include "bench/system/BenchedSystem.hpp"
#include "bench/system/ResultTable.hpp"

namespace velantrix::bench {

// How long the measurements run; scripts/bench passes the figures of a full run.
struct BenchOptions {
    int hookRounds = 300;           // acquire/release pairs run as new processes
    int clientRequestsEach = 1000;  // round trips per client under load (8 clients)
    int scaleRounds = 500;          // acquire round trips at 1 and at 128 assertions
    double idleSeconds = 60;        // each of the two idle windows
    int sweepRounds = 200;          // idle sweeps' looks at an agent's connections
};

// The hook path: `velantrix acquire` and `velantrix release` run as new processes with a hook
// payload on standard input, interleaved with /bin/true run the same way; then where the time of
// one acquire goes.
void measureHookLatency(const BenchedSystem& system, const BenchOptions& options,
                        ResultTable& table);

// One acquire of a new key over the command socket, in milliseconds, then its release
// (unmeasured). Throws when either is refused.
double acquireRoundTrip(const std::string& socket, const std::string& key);

// 8 clients on the command socket at once, then one acquire at 1 and at 128 assertions held,
// and what the programs hold in memory with 128 held.
void measureSocketLoad(const BenchedSystem& system, const BenchOptions& options,
                       ResultTable& table);

// The idle sweep's look at the connections of an agent's process tree (its sockets, and one
// listing of the connections), next to the sweep's read of the process tree; and the daemon of
// binaryDir answering an acquire and a status while it sweeps a waiting agent four times a
// second. Both alone and beside another user's 500,000 sockets (when run as root).
void measureSweepCost(const std::string& binaryDir, const BenchOptions& options,
                      ResultTable& table);

// Context switches of every thread of the daemon and the helper over a quiet window, with
// nothing held and while blocking.
void measureIdleCost(const BenchedSystem& system, const BenchOptions& options, ResultTable& table);

}  // namespace velantrix::bench
