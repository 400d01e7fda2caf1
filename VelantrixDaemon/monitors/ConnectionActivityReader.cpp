#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"

#include <algorithm>
#include <utility>

#include "shared/policy/ConnectionActivity.hpp"

namespace velantrix {

ConnectionActivityReader::ConnectionActivityReader(const ProcessTable& processes,
                                                   const TcpConnectionTable& connections)
    : processes_(processes), resolver_(processes), table_(connections) {}

void ConnectionActivityReader::beginSweep(double idleThresholdSeconds,
                                          std::vector<std::int32_t> agents) {
    idleThresholdSeconds_ = idleThresholdSeconds;
    agents_ = std::move(agents);
    readTrees_.clear();
    sockets_.clear();
    listedSockets_.clear();
    unseen_.clear();
    connections_.clear();
    held_.clear();
    trees_.clear();
    roots_.clear();
    reads_ = 0;
    boundReached_ = false;
    listingIncomplete_ = false;
}

ConnectionActivityReader::TreeActivity ConnectionActivityReader::treeActivity(
    std::int32_t pid, const ProcessResolver::ChildMap& childMap) {
    if (const auto known = trees_.find(pid); known != trees_.end())
        return known->second;
    readAgents(pid, childMap);
    TreeActivity activity;
    ProcessResolver::anyInTree(pid, childMap, [&](std::int32_t process) {
        for (const std::uint64_t socket : heldSockets(process)) {
            const auto found = connections_.find(socket);
            if (found == connections_.end()) {
                // No TCP socket, unless the listing did not come to it.
                if (!unseen_.contains(socket))
                    continue;
                activity.waiting = true;
                return true;
            }
            const TcpConnection& connection = found->second;
            if (connection.listening ||
                !ConnectionActivity::showsWork(connection, idleThresholdSeconds_))
                continue;
            if ((connection.peerInode != 0 && agentHolds(pid, connection.peerInode, childMap)) ||
                (connection.listenerInode != 0 &&
                 agentHolds(pid, connection.listenerInode, childMap)))
                continue;
            if (ConnectionActivity::isWaitingForAnswer(connection)) {
                activity.waiting = true;
                return true;
            }
            activity.msSinceReceived =
                std::min(activity.msSinceReceived.value_or(connection.msSinceDataReceived),
                         connection.msSinceDataReceived);
        }
        return false;
    });
    trees_.emplace(pid, activity);
    return activity;
}

void ConnectionActivityReader::readAgents(std::int32_t pid,
                                          const ProcessResolver::ChildMap& childMap) {
    const auto readTree = [&](std::int32_t top) {
        if (!readTrees_.insert(top).second)
            return;
        ProcessResolver::anyInTree(top, childMap, [&](std::int32_t process) {
            const auto& held = heldSockets(process);
            sockets_.insert(held.begin(), held.end());
            return false;
        });
    };
    for (const std::int32_t agent : agents_)
        readTree(rootOf(agent));
    readTree(rootOf(pid));
    readTree(pid);
    if (listedSockets_.size() == sockets_.size())
        return;  // every socket read is listed
    std::unordered_set<std::uint64_t> unlisted;
    for (const std::uint64_t socket : sockets_)
        if (!listedSockets_.contains(socket))
            unlisted.insert(socket);
    if (unlisted.empty())
        return;
    const auto listing = table_.connections(unlisted);
    for (const TcpConnection& connection : listing.sockets)
        if (unlisted.contains(connection.inode))
            connections_.emplace(connection.inode, connection);
    if (!listing.complete) {
        listingIncomplete_ = true;
        for (const std::uint64_t socket : unlisted)
            if (!connections_.contains(socket))
                unseen_.insert(socket);
    }
    listedSockets_.merge(unlisted);
}

std::int32_t ConnectionActivityReader::rootOf(std::int32_t pid) {
    auto root = roots_.find(pid);
    if (root == roots_.end())
        root = roots_.emplace(pid, resolver_.agentRoot(pid)).first;
    return root->second;
}

bool ConnectionActivityReader::agentHolds(std::int32_t pid, std::uint64_t socket,
                                          const ProcessResolver::ChildMap& childMap) {
    return ProcessResolver::anyInTree(rootOf(pid), childMap, [&](std::int32_t process) {
        const auto& held = heldSockets(process);
        return std::find(held.begin(), held.end(), socket) != held.end();
    });
}

const std::vector<std::uint64_t>& ConnectionActivityReader::heldSockets(std::int32_t pid) {
    const auto [known, isNew] = held_.try_emplace(pid);
    if (!isNew)
        return known->second;
    // Opening the process's descriptor table counts as one read.
    if (reads_ + 1 >= maxReadsPerSweep) {
        boundReached_ = true;
        return known->second;
    }
    ++reads_;
    const std::size_t allowed = std::min(maxDescriptorsPerProcess, maxReadsPerSweep - reads_);
    auto read = processes_.socketInodes(pid, allowed);
    reads_ += std::min(read.descriptorsRead, allowed);
    if (allowed < maxDescriptorsPerProcess && read.descriptorsRead >= allowed)
        boundReached_ = true;
    known->second = std::move(read.inodes);
    return known->second;
}

}  // namespace velantrix
