#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/ProcessTable.hpp"
#include "platform/TcpConnections.hpp"
#include "shared/policy/ProcessResolver.hpp"

namespace velantrix {

// Whether an agent's process tree is at work on the network while its CPU is quiet: one of its
// TCP connections waits for an answer or has received data within the idle threshold
// (ConnectionActivity). The connections are listed once per sweep, at its first question; a
// tree's descriptors are read only while some connection shows work, and only until one of them
// is found. Within one sweep each process's descriptors are read at most once, however many
// assertions its tree carries, and the sweep reads at most maxReadsPerSweep in all (each
// descriptor looked at, and each process's descriptor table opened, counting one): past that, the
// processes not read count as holding no connection that shows work, as when they cannot be
// read. Main loop only: every read is bounded and none waits for another program.
class ConnectionActivityReader {
  public:
    // Descriptors of one process looked at for sockets.
    static constexpr std::size_t maxDescriptorsPerProcess = 4096;
    // What one sweep reads at most: eight processes' worth of descriptors, some 40 ms of the main
    // loop on a laptop (a descriptor's link is read in about a microsecond).
    static constexpr std::size_t maxReadsPerSweep = 8 * maxDescriptorsPerProcess;

    ConnectionActivityReader(const ProcessTable& processes, const TcpConnectionTable& connections);

    // A new sweep with this idle threshold: the connections listed and the descriptors read for
    // the last one are forgotten.
    void beginSweep(double idleThresholdSeconds);
    // Whether the process or a descendant in childMap holds a connection that shows work.
    bool treeShowsWork(std::int32_t pid, const ProcessResolver::ChildMap& childMap);
    // Whether this sweep left descriptors unread because it had read maxReadsPerSweep.
    bool boundReached() const { return boundReached_; }

  private:
    // The sockets of this sweep's connections that show work; empty when none does or they
    // cannot be listed.
    const std::unordered_set<std::uint64_t>& working();
    // Whether the process holds one of them, read once per sweep.
    bool holdsWork(std::int32_t pid, const std::unordered_set<std::uint64_t>& sockets);

    const ProcessTable& processes_;
    const TcpConnectionTable& table_;
    double idleThresholdSeconds_ = 0;
    std::optional<std::unordered_set<std::uint64_t>> working_;
    std::unordered_map<std::int32_t, bool> holdsWork_;
    std::size_t reads_ = 0;
    bool boundReached_ = false;
};

}  // namespace velantrix
