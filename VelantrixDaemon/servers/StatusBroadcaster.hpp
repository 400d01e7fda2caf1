#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/Logger.hpp"
#include "shared/model/DaemonStatus.hpp"
#include "shared/model/XPCInterfaces.hpp"

namespace velantrix {

// Pushes the daemon's status to every subscribed app. Used on the main loop only. Each
// subscriber is keyed by the identity of its connection (never reused within a process), so a
// connection that subscribes twice counts once. Sends are one-way and never wait for the app: a
// subscriber that stops reading is dropped by its connection, whose handler then removes it here.
class StatusBroadcaster {
  public:
    using ConnectionIdentity = std::uint64_t;

    StatusBroadcaster();

    // Inserts or replaces the proxy of that connection.
    void add(std::shared_ptr<AppXPCProtocol> proxy, ConnectionIdentity connection);
    void remove(ConnectionIdentity connection);
    // Sends statusChanged: with the status's JSON to every subscriber; encodes nothing when there
    // is none.
    void broadcast(const DaemonStatus& status);

    std::size_t subscriberCount() const { return subscribers_.size(); }

  private:
    Logger log_;
    std::map<ConnectionIdentity, std::shared_ptr<AppXPCProtocol>> subscribers_;
};

}  // namespace velantrix
