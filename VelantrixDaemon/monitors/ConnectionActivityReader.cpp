#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"

#include <algorithm>

#include "shared/policy/ConnectionActivity.hpp"

namespace velantrix {

ConnectionActivityReader::ConnectionActivityReader(const ProcessTable& processes,
                                                   const TcpConnectionTable& connections)
    : processes_(processes), resolver_(processes), table_(connections) {}

void ConnectionActivityReader::beginSweep(double idleThresholdSeconds) {
    idleThresholdSeconds_ = idleThresholdSeconds;
    working_.reset();
    peers_.clear();
    held_.clear();
    trees_.clear();
    roots_.clear();
    reads_ = 0;
    boundReached_ = false;
}

ConnectionActivityReader::TreeActivity ConnectionActivityReader::treeActivity(
    std::int32_t pid, const ProcessResolver::ChildMap& childMap) {
    if (const auto known = trees_.find(pid); known != trees_.end())
        return known->second;
    TreeActivity activity;
    const auto& connections = working();
    if (!connections.empty())
        ProcessResolver::anyInTree(pid, childMap, [&](std::int32_t process) {
            for (const std::uint64_t socket : heldSockets(process)) {
                const auto found = connections.find(socket);
                if (found == connections.end())
                    continue;  // the other end of one
                const TcpConnection& connection = found->second;
                if (connection.peerInode != 0 && agentHolds(pid, connection.peerInode, childMap))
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

bool ConnectionActivityReader::agentHolds(std::int32_t pid, std::uint64_t socket,
                                          const ProcessResolver::ChildMap& childMap) {
    auto root = roots_.find(pid);
    if (root == roots_.end())
        root = roots_.emplace(pid, resolver_.agentRoot(pid)).first;
    return ProcessResolver::anyInTree(root->second, childMap, [&](std::int32_t process) {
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
    const auto read = processes_.socketInodes(pid, allowed);
    reads_ += std::min(read.descriptorsRead, allowed);
    if (allowed < maxDescriptorsPerProcess && read.descriptorsRead >= allowed)
        boundReached_ = true;
    for (const std::uint64_t inode : read.inodes)
        if (working_->contains(inode) || peers_.contains(inode))
            known->second.push_back(inode);
    return known->second;
}

const std::unordered_map<std::uint64_t, TcpConnection>& ConnectionActivityReader::working() {
    if (!working_) {
        working_.emplace();
        if (const auto all = table_.connections())
            for (const TcpConnection& connection : *all)
                if (ConnectionActivity::showsWork(connection, idleThresholdSeconds_)) {
                    working_->emplace(connection.inode, connection);
                    if (connection.peerInode != 0)
                        peers_.insert(connection.peerInode);
                }
    }
    return *working_;
}

}  // namespace velantrix
