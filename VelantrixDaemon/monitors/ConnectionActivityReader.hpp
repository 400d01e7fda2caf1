#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/ProcessTable.hpp"
#include "platform/TcpConnections.hpp"
#include "shared/policy/ProcessResolver.hpp"

namespace velantrix {

// What an agent's process tree shows on the network while its CPU is quiet: whether one of its
// TCP connections waits for an answer, and how long ago the latest data came in on one of them
// within the idle threshold (ConnectionActivity). A connection whose other end is a socket of
// the same agent (the agent's processes talking to each other over loopback) shows nothing: the
// agent is the tree of its root, the topmost of its process's ancestors that still run the same
// agent (ProcessResolver::agentRoot). A connection to any other process, a local model server
// among them, counts, and so does one whose other end is another user's socket.
//
// The connections are listed once per sweep, at its first question; a tree's descriptors are read
// only while some connection shows work, and only until one that waits is found. Within one
// sweep each process's descriptors are read at most once, however many assertions its tree
// carries, and the sweep reads at most maxReadsPerSweep in all (each descriptor looked at, and
// each process's descriptor table opened, counting one): past that, the processes not read count
// as holding no connection that shows work, as when they cannot be read. Main loop only: every
// read is bounded and none waits for another program.
class ConnectionActivityReader {
  public:
    // Descriptors of one process looked at for sockets.
    static constexpr std::size_t maxDescriptorsPerProcess = 4096;
    // What one sweep reads at most: eight processes' worth of descriptors, some 40 ms of the main
    // loop on a laptop (a descriptor's link is read in about a microsecond).
    static constexpr std::size_t maxReadsPerSweep = 8 * maxDescriptorsPerProcess;

    struct TreeActivity {
        // One of the tree's connections waits for an answer: busy now.
        bool waiting = false;
        // Milliseconds since data last came in on one of the tree's connections, when that was
        // within the idle threshold.
        std::optional<std::uint32_t> msSinceReceived;
        friend bool operator==(const TreeActivity&, const TreeActivity&) = default;
    };

    ConnectionActivityReader(const ProcessTable& processes, const TcpConnectionTable& connections);

    // A new sweep with this idle threshold: the connections listed and the descriptors read for
    // the last one are forgotten.
    void beginSweep(double idleThresholdSeconds);
    // What the connections of the process and its descendants in childMap show; asked again in
    // the same sweep, the same answer without reading anything.
    TreeActivity treeActivity(std::int32_t pid, const ProcessResolver::ChildMap& childMap);
    // Whether this sweep left descriptors unread because it had read maxReadsPerSweep.
    bool boundReached() const { return boundReached_; }

  private:
    // This sweep's connections that show work, by their sockets' inodes; empty when none does or
    // they cannot be listed.
    const std::unordered_map<std::uint64_t, TcpConnection>& working();
    // The sockets the process holds among those connections and their other ends, read once per
    // sweep.
    const std::vector<std::uint64_t>& heldSockets(std::int32_t pid);
    // Whether a process of the agent that pid belongs to holds the socket.
    bool agentHolds(std::int32_t pid, std::uint64_t socket,
                    const ProcessResolver::ChildMap& childMap);

    const ProcessTable& processes_;
    const ProcessResolver resolver_;
    const TcpConnectionTable& table_;
    double idleThresholdSeconds_ = 0;
    std::optional<std::unordered_map<std::uint64_t, TcpConnection>> working_;
    // The other ends of the working connections that are sockets of the user.
    std::unordered_set<std::uint64_t> peers_;
    std::unordered_map<std::int32_t, std::vector<std::uint64_t>> held_;
    std::unordered_map<std::int32_t, TreeActivity> trees_;
    std::unordered_map<std::int32_t, std::int32_t> roots_;
    std::size_t reads_ = 0;
    bool boundReached_ = false;
};

}  // namespace velantrix
