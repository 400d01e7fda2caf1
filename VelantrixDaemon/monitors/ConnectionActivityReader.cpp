#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"

#include <algorithm>

#include "shared/policy/ConnectionActivity.hpp"

namespace velantrix {

ConnectionActivityReader::ConnectionActivityReader(const ProcessTable& processes,
                                                   const TcpConnectionTable& connections)
    : processes_(processes), table_(connections) {}

void ConnectionActivityReader::beginSweep(double idleThresholdSeconds) {
    idleThresholdSeconds_ = idleThresholdSeconds;
    working_.reset();
    holdsWork_.clear();
    reads_ = 0;
    boundReached_ = false;
}

bool ConnectionActivityReader::treeShowsWork(std::int32_t pid,
                                             const ProcessResolver::ChildMap& childMap) {
    const auto& sockets = working();
    if (sockets.empty())
        return false;
    return ProcessResolver::anyInTree(
        pid, childMap, [&](std::int32_t process) { return holdsWork(process, sockets); });
}

bool ConnectionActivityReader::holdsWork(std::int32_t pid,
                                         const std::unordered_set<std::uint64_t>& sockets) {
    const auto [known, isNew] = holdsWork_.try_emplace(pid, false);
    if (!isNew)
        return known->second;
    // Opening the process's descriptor table counts as one read.
    if (reads_ + 1 >= maxReadsPerSweep) {
        boundReached_ = true;
        return false;
    }
    ++reads_;
    const std::size_t allowed = std::min(maxDescriptorsPerProcess, maxReadsPerSweep - reads_);
    const auto read = processes_.socketInodes(pid, allowed);
    reads_ += std::min(read.descriptorsRead, allowed);
    if (allowed < maxDescriptorsPerProcess && read.descriptorsRead >= allowed)
        boundReached_ = true;
    known->second = std::any_of(read.inodes.begin(), read.inodes.end(),
                                [&](std::uint64_t inode) { return sockets.contains(inode); });
    return known->second;
}

const std::unordered_set<std::uint64_t>& ConnectionActivityReader::working() {
    if (!working_) {
        working_.emplace();
        if (const auto all = table_.connections())
            for (const TcpConnection& connection : *all)
                if (ConnectionActivity::showsWork(connection, idleThresholdSeconds_))
                    working_->insert(connection.inode);
    }
    return *working_;
}

}  // namespace velantrix
