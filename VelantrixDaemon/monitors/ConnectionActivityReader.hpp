#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/ProcessTable.hpp"
#include "platform/TcpConnections.hpp"
#include "shared/policy/ProcessResolver.hpp"

namespace velantrix {

// What agents' process trees show on the network while their CPU is quiet: whether one of their
// TCP connections waits for an answer, and how long ago the latest data came in on one of them
// within the idle threshold (ConnectionActivity). Only connections that the agent opened count:
// the agent is the tree of its root, the topmost of its process's ancestors that still run the
// same agent (ProcessResolver::agentRoot), and a connection whose other end is a socket of the
// agent (its processes talking to each other over loopback) shows nothing, nor does one that a
// listener of the agent took in (a dev server, a language server: whoever talks to it, it is not
// the agent waiting for a model). A connection to any other process, a local model server among
// them, counts, and so does one whose other end is another user's socket.
//
// One look reads the descriptors of the asked agents' trees (each process's once, its TCP sockets
// only), and then lists the TCP connections of those sockets once, among the sockets made in the
// control groups of the processes holding them: other users' sockets stay in the kernel, and the
// listing is bounded in time. A tree whose connections could not all be seen counts as waiting,
// never as quiet: one holding a TCP socket that a listing cut short or refused did not come to,
// and one whose descriptors were not all read, since a look reads at most maxReadsPerLook of
// them.
//
// Holds nothing between looks: a look may run on any thread, one beside another, as long as the
// process table and the connection table given live.
class ConnectionActivityReader {
  public:
    // What one look reads at most, each descriptor looked at and each process's descriptor table
    // opened counting one: some 0.1 s of a background thread.
    static constexpr std::size_t maxReadsPerLook = 65536;

    struct TreeActivity {
        // One of the tree's connections waits for an answer, or could not be seen: busy now.
        bool waiting = false;
        // Milliseconds since data last came in on one of the tree's connections, when that was
        // within the idle threshold.
        std::optional<std::uint32_t> msSinceReceived;
        // Its connections could not all be seen (waiting is true then).
        bool unseen = false;
        friend bool operator==(const TreeActivity&, const TreeActivity&) = default;
    };

    struct Look {
        // Each asked process's tree.
        std::unordered_map<std::int32_t, TreeActivity> trees;
        // Trees that count as waiting because the look read its most before their descriptors
        // were all read, and because a listing cut short or refused did not come to their TCP
        // sockets.
        std::size_t unreadTrees = 0;
        std::size_t unlistedTrees = 0;
        // Connections were listed, and how many sockets the system handed over for that.
        bool listed = false;
        std::size_t socketsLooked = 0;
    };

    ConnectionActivityReader(std::shared_ptr<const ProcessTable> processes,
                             std::shared_ptr<const TcpConnectionTable> connections);

    // What the connections of each process's tree in childMap show, with this idle threshold.
    Look look(const std::vector<std::int32_t>& pids, const ProcessResolver::ChildMap& childMap,
              double idleThresholdSeconds) const;

  private:
    struct State;

    std::shared_ptr<const ProcessTable> processes_;
    std::shared_ptr<const TcpConnectionTable> table_;
};

}  // namespace velantrix
