/*
 * Runs one look as a pass over a State that lives only for that look. First the trees of each
 * asked process and of its agent root have their TCP sockets read, all sharing one budget of
 * reads. Then the connections of every socket read are listed once, and each asked tree is judged.
 * State caches each process's sockets and each agent root, so later walks reread nothing and spend
 * no budget. A tree that could not be fully seen counts as waiting; otherwise a connection waiting
 * for an answer marks it waiting, and the latest received data on the remaining connections sets
 * msSinceReceived.
 */
#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "shared/policy/ConnectionActivity.hpp"

namespace velantrix {

// What one look has read so far.
struct ConnectionActivityReader::State {
    const ProcessTable& processes;
    const ProcessResolver resolver;
    const ProcessResolver::ChildMap& childMap;
    // Filled on first ask; a process met after the budget ran out keeps an entry with whole false.
    std::unordered_map<std::int32_t, ProcessTable::DescriptorSockets> held;
    std::unordered_map<std::int32_t, std::int32_t> roots;
    // Reads spent so far against maxReadsPerLook.
    std::size_t reads = 0;

    // The TCP sockets the process holds, read once per look; not whole when the look had read
    // its most before their end.
    const ProcessTable::DescriptorSockets& sockets(std::int32_t pid) {
        // Only a pid not yet seen gets a fresh entry, so each descriptor table is opened at most
        // once per look.
        const auto [known, isNew] = held.try_emplace(pid);
        if (!isNew)
            return known->second;
        // Opening the process's descriptor table counts as one read.
        if (reads >= maxReadsPerLook) {
            known->second.whole = false;
            return known->second;
        }
        ++reads;
        // The rest of the budget bounds this read; for example, with 65530 spent, opening the
        // table makes 65531, leaving 5 descriptors.
        known->second = processes.tcpSocketInodes(pid, maxReadsPerLook - reads);
        reads += known->second.descriptorsRead;
        return known->second;
    }

    void readTree(std::int32_t top) {
        // The predicate never returns true, so the whole tree is walked just to fill held.
        ProcessResolver::anyInTree(top, childMap, [&](std::int32_t process) {
            sockets(process);
            return false;
        });
    }

    bool treeWhole(std::int32_t top) {
        // Reads any process not read yet; the tree is whole only if no process in it was cut
        // short.
        return !ProcessResolver::anyInTree(
            top, childMap, [&](std::int32_t process) { return !sockets(process).whole; });
    }

    std::int32_t rootOf(std::int32_t pid) {
        auto root = roots.find(pid);
        if (root == roots.end())
            root = roots.emplace(pid, resolver.agentRoot(pid)).first;
        return root->second;
    }

    // Whether a process of the agent that pid belongs to holds the socket.
    bool agentHolds(std::int32_t pid, std::uint64_t socket) {
        // Searches the agent root's whole tree, not only pid's own.
        return ProcessResolver::anyInTree(rootOf(pid), childMap, [&](std::int32_t process) {
            const auto& inodes = sockets(process).inodes;
            return std::find(inodes.begin(), inodes.end(), socket) != inodes.end();
        });
    }
};

ConnectionActivityReader::ConnectionActivityReader(
    std::shared_ptr<const ProcessTable> processes,
    std::shared_ptr<const TcpConnectionTable> connections)
    : processes_(std::move(processes)), table_(std::move(connections)) {}

ConnectionActivityReader::Look ConnectionActivityReader::look(
    const std::vector<std::int32_t>& pids, const ProcessResolver::ChildMap& childMap,
    double idleThresholdSeconds) const {
    State state{*processes_, ProcessResolver(*processes_), childMap, {}, {}, 0};
    std::vector<std::int32_t> asked = pids;
    std::sort(asked.begin(), asked.end());
    // Sorted and deduplicated, so each pid is read and judged once.
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    for (const std::int32_t pid : asked) {
        // Both reads share the budget; a process already read costs nothing the second time.
        state.readTree(state.rootOf(pid));
        state.readTree(pid);
    }

    // The TCP sockets read, listed once among those of the groups of the processes holding them
    // (among every socket when the group of one of them is not known).
    std::unordered_set<std::uint64_t> inodes;
    std::vector<std::uint64_t> groups;
    bool groupsKnown = true;
    for (const auto& [pid, sockets] : state.held) {
        if (sockets.inodes.empty())
            continue;
        inodes.insert(sockets.inodes.begin(), sockets.inodes.end());
        const auto group = processes_->cgroupId(pid);
        if (!group)
            groupsKnown = false;
        else if (std::find(groups.begin(), groups.end(), *group) == groups.end())
            groups.push_back(*group);
    }
    Look look;
    std::unordered_map<std::uint64_t, TcpConnection> connections;
    std::unordered_set<std::uint64_t> unseen;
    if (!inodes.empty()) {
        auto listing =
            table_->connections(inodes, groupsKnown ? groups : std::vector<std::uint64_t>{});
        look.listed = true;
        look.socketsLooked = listing.looked;
        // The listing may return other sockets; only those this look read are kept.
        for (TcpConnection& connection : listing.sockets)
            if (inodes.contains(connection.inode))
                connections.emplace(connection.inode, std::move(connection));
        // A complete listing means a socket it did not return has no connection; an incomplete one
        // leaves that socket unseen.
        if (!listing.complete)
            for (const std::uint64_t socket : inodes)
                if (!connections.contains(socket))
                    unseen.insert(socket);
    }

    for (const std::int32_t pid : asked) {
        // Every asked pid gets an entry, even one with no connections.
        TreeActivity& activity = look.trees[pid];
        // Connections that could not all be seen: busy, whatever the others show.
        const bool unread = !state.treeWhole(pid);
        // Only checked for a tree that was read whole, so each tree is counted under at most one
        // reason.
        const bool unlisted =
            !unread && !unseen.empty() &&
            ProcessResolver::anyInTree(pid, childMap, [&](std::int32_t process) {
                const auto& held = state.sockets(process).inodes;
                return std::any_of(held.begin(), held.end(),
                                   [&](std::uint64_t socket) { return unseen.contains(socket); });
            });
        if (unread || unlisted) {
            activity.waiting = activity.unseen = true;
            ++(unread ? look.unreadTrees : look.unlistedTrees);
            continue;
        }
        // Returning true ends the walk: one waiting connection settles the tree.
        ProcessResolver::anyInTree(pid, childMap, [&](std::int32_t process) {
            for (const std::uint64_t socket : state.sockets(process).inodes) {
                const auto found = connections.find(socket);
                if (found == connections.end())
                    continue;  // no connection: not yet connected, or closed
                const TcpConnection& connection = found->second;
                if (connection.listening ||
                    !ConnectionActivity::showsWork(connection, idleThresholdSeconds))
                    continue;
                // A connection whose peer or accepting listener the same agent holds is traffic
                // inside the agent.
                if ((connection.peerInode != 0 && state.agentHolds(pid, connection.peerInode)) ||
                    (connection.listenerInode != 0 &&
                     state.agentHolds(pid, connection.listenerInode)))
                    continue;
                if (ConnectionActivity::isWaitingForAnswer(connection)) {
                    activity.waiting = true;
                    return true;
                }
                // Keeps the smallest delay, that is, the latest data; for example 5000 then 1200
                // give 1200.
                activity.msSinceReceived =
                    std::min(activity.msSinceReceived.value_or(connection.msSinceDataReceived),
                             connection.msSinceDataReceived);
            }
            return false;
        });
    }
    return look;
}

}  // namespace velantrix
