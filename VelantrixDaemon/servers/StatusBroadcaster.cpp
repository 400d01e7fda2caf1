#include "VelantrixDaemon/servers/StatusBroadcaster.hpp"

#include <exception>
#include <string>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

StatusBroadcaster::StatusBroadcaster()
    : log_(std::string(VelantrixConstants::daemonIdentifier), "StatusBroadcaster") {}

void StatusBroadcaster::add(std::shared_ptr<AppXPCProtocol> proxy, ConnectionIdentity connection) {
    subscribers_[connection] = std::move(proxy);
    log_.debug("Subscriber added (" + std::to_string(subscribers_.size()) + " total)");
}

void StatusBroadcaster::remove(ConnectionIdentity connection) {
    if (subscribers_.erase(connection) == 0)
        return;
    log_.debug("Subscriber removed (" + std::to_string(subscribers_.size()) + " total)");
}

void StatusBroadcaster::broadcast(const DaemonStatus& status) {
    if (subscribers_.empty())
        return;
    XPCData bytes;
    try {
        const std::string text = status.encode();
        bytes.assign(text.begin(), text.end());
    } catch (const std::exception&) {
        return;  // a status that cannot be encoded is not sent
    }
    // A send only queues the message: a subscriber that does not read cannot hold up the others.
    for (const auto& [connection, proxy] : subscribers_)
        proxy->statusChanged(bytes);
}

}  // namespace velantrix
