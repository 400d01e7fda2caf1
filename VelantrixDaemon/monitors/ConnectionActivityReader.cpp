#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"

#include "shared/policy/ConnectionActivity.hpp"

namespace velantrix {

ConnectionActivityReader::ConnectionActivityReader(const ProcessTable& processes,
                                                   const TcpConnectionTable& connections)
    : processes_(processes), table_(connections) {}

void ConnectionActivityReader::beginSweep(double idleThresholdSeconds) {
    idleThresholdSeconds_ = idleThresholdSeconds;
    working_.reset();
}

bool ConnectionActivityReader::treeShowsWork(std::int32_t pid,
                                             const ProcessResolver::ChildMap& childMap) {
    const auto& sockets = working();
    if (sockets.empty())
        return false;
    return ProcessResolver::anyInTree(pid, childMap, [&](std::int32_t process) {
        for (const std::uint64_t inode : processes_.socketInodes(process, maxDescriptorsPerProcess))
            if (sockets.contains(inode))
                return true;
        return false;
    });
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
