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
// within the idle threshold (ConnectionActivity). Only connections that the agent opened count:
// the agent is the tree of its root, the topmost of its process's ancestors that still run the
// same agent (ProcessResolver::agentRoot), and a connection whose other end is a socket of the
// agent (its processes talking to each other over loopback) shows nothing, nor does one that a
// listener of the agent took in (a dev server, a language server: whoever talks to it, it is not
// the agent waiting for a model). A connection to any other process, a local model server among
// them, counts, and so does one whose other end is another user's socket.
//
// At a sweep's first question it reads the descriptors of every agent's tree (each process's
// once), and then lists the TCP connections of those sockets once: the listing keeps only them,
// whatever other users hold, and is bounded in time. When it was cut short or failed, a tree
// holding a socket that was not seen counts as waiting: its connections could not all be seen.
// The sweep reads at most maxReadsPerSweep in all (each descriptor looked at, and each process's
// descriptor table opened, counting one): past that, the processes not read count as holding no
// connection that shows work, as when they cannot be read. Main loop only: every read is bounded
// and none waits for another program.
class ConnectionActivityReader {
  public:
    // Descriptors of one process looked at for sockets.
    static constexpr std::size_t maxDescriptorsPerProcess = 4096;
    // What one sweep reads at most: eight processes' worth of descriptors, some 40 ms of the main
    // loop on a laptop (a descriptor's link is read in about a microsecond).
    static constexpr std::size_t maxReadsPerSweep = 8 * maxDescriptorsPerProcess;

    struct TreeActivity {
        // One of the tree's connections waits for an answer, or could not be seen: busy now.
        bool waiting = false;
        // Milliseconds since data last came in on one of the tree's connections, when that was
        // within the idle threshold.
        std::optional<std::uint32_t> msSinceReceived;
        friend bool operator==(const TreeActivity&, const TreeActivity&) = default;
    };

    ConnectionActivityReader(const ProcessTable& processes, const TcpConnectionTable& connections);

    // A new sweep with this idle threshold, about the agents of these processes: the sockets
    // read and the connections listed for the last one are forgotten.
    void beginSweep(double idleThresholdSeconds, std::vector<std::int32_t> agents = {});
    // What the connections of the process and its descendants in childMap show; asked again in
    // the same sweep, the same answer without reading anything. A process whose agent was not
    // named at the sweep's beginning is read then, with one more listing.
    TreeActivity treeActivity(std::int32_t pid, const ProcessResolver::ChildMap& childMap);
    // Whether this sweep left descriptors unread because it had read maxReadsPerSweep.
    bool boundReached() const { return boundReached_; }
    // Whether this sweep listed connections, and whether a listing of it was cut short or failed.
    bool listed() const { return !listedSockets_.empty(); }
    bool listingIncomplete() const { return listingIncomplete_; }

  private:
    // Reads the sockets of the trees of the agents of pid and of the named ones, and lists the
    // connections of those not listed yet.
    void readAgents(std::int32_t pid, const ProcessResolver::ChildMap& childMap);
    // The sockets the process holds, read once per sweep.
    const std::vector<std::uint64_t>& heldSockets(std::int32_t pid);
    std::int32_t rootOf(std::int32_t pid);
    // Whether a process of the agent that pid belongs to holds the socket.
    bool agentHolds(std::int32_t pid, std::uint64_t socket,
                    const ProcessResolver::ChildMap& childMap);

    const ProcessTable& processes_;
    const ProcessResolver resolver_;
    const TcpConnectionTable& table_;
    double idleThresholdSeconds_ = 0;
    std::vector<std::int32_t> agents_;
    // The processes whose trees were read.
    std::unordered_set<std::int32_t> readTrees_;
    // Every socket read, those listed, and those a listing cut short or failed did not show.
    std::unordered_set<std::uint64_t> sockets_;
    std::unordered_set<std::uint64_t> listedSockets_;
    std::unordered_set<std::uint64_t> unseen_;
    // The TCP sockets among them, by inode.
    std::unordered_map<std::uint64_t, TcpConnection> connections_;
    std::unordered_map<std::int32_t, std::vector<std::uint64_t>> held_;
    std::unordered_map<std::int32_t, TreeActivity> trees_;
    std::unordered_map<std::int32_t, std::int32_t> roots_;
    std::size_t reads_ = 0;
    bool boundReached_ = false;
    bool listingIncomplete_ = false;
};

}  // namespace velantrix
