#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/SessionLocker.hpp"
#include "platform/bus/SystemBusConnection.hpp"

namespace velantrix {

// Locks the user's graphical session through systemd-logind, on the daemon's bus connection:
// the session logind names as the user's display (GetUser, then the user's Display), else every
// session of the user on a seat (ListSessions); each with LockSession, which logind allows for a
// user's own sessions. The outcome comes on the bus thread.
class LogindSessionLocker final : public SessionLocker {
  public:
    // At most this many sessions of the list are looked at.
    static constexpr int maxSessionsListed = 256;

    LogindSessionLocker(std::shared_ptr<SystemBusConnection> bus, std::uint32_t uid,
                        std::chrono::milliseconds callTimeout = std::chrono::seconds(10))
        : bus_(std::move(bus)), uid_(uid), callTimeout_(callTimeout) {}

    void lockOwnSessions(Done done) override;

  private:
    std::shared_ptr<SystemBusConnection> bus_;
    std::uint32_t uid_;
    std::chrono::milliseconds callTimeout_;
};

}  // namespace velantrix
