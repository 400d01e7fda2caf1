#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/SessionLocker.hpp"
#include "platform/bus/SystemBusConnection.hpp"

namespace velantrix {

// Locks the screen the user sits at through systemd-logind, on the daemon's bus connection: only
// sessions of the user that are on a seat, local (not Remote), graphical (Type x11, wayland or
// mir), active, and of a user's class. The session logind names as the user's display (GetUser,
// then the user's Display) when it is one, else every such session of the user (ListSessions,
// then each one's properties); each with LockSession, which logind allows for a user's own
// sessions. logind may name an ssh login or a remote desktop as the display: those, text
// consoles and sessions in the background are never locked. When none qualifies, nothing is
// locked and the outcome says so. The outcome comes on the bus thread.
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
