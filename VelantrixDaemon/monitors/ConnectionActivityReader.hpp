#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "platform/ProcessTable.hpp"
#include "platform/TcpConnections.hpp"
#include "shared/policy/ProcessResolver.hpp"

namespace velantrix {

// Whether an agent's process tree is at work on the network while its CPU is quiet: one of its
// TCP connections waits for an answer or has received data within the idle threshold
// (ConnectionActivity). The connections are listed once per sweep, at its first question; a
// tree's descriptors are read only while some connection shows work, and only until one of them
// is found. Main loop only: every read is bounded and none waits for another program.
class ConnectionActivityReader {
  public:
    // Descriptors of one process looked at for sockets.
    static constexpr std::size_t maxDescriptorsPerProcess = 4096;

    ConnectionActivityReader(const ProcessTable& processes, const TcpConnectionTable& connections);

    // A new sweep with this idle threshold: the connections listed for the last one are
    // forgotten.
    void beginSweep(double idleThresholdSeconds);
    // Whether the process or a descendant in childMap holds a connection that shows work.
    bool treeShowsWork(std::int32_t pid, const ProcessResolver::ChildMap& childMap);

  private:
    // The sockets of this sweep's connections that show work; empty when none does or they
    // cannot be listed.
    const std::unordered_set<std::uint64_t>& working();

    const ProcessTable& processes_;
    const TcpConnectionTable& table_;
    double idleThresholdSeconds_ = 0;
    std::optional<std::unordered_set<std::uint64_t>> working_;
};

}  // namespace velantrix
