#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "platform/PowerAssertions.hpp"
#include "platform/bus/SystemBusConnection.hpp"

struct sd_bus_message;

namespace velantrix {

// The inhibitor locks systemd-logind lists (ListInhibitors): each lock's what, mode and pid,
// asked on the daemon's one bus connection without waiting for the answer, which comes on the
// bus thread. Any failure (no bus, no logind, a bus that does not answer within the call's
// time-out, a reply of another shape) lists nothing. Every question is a call on that
// connection: no thread and no connection of its own.
class LogindPowerAssertions final : public PowerAssertions {
  public:
    explicit LogindPowerAssertions(std::shared_ptr<SystemBusConnection> bus,
                                   std::chrono::milliseconds callTimeout = std::chrono::seconds(2))
        : bus_(std::move(bus)), callTimeout_(callTimeout) {}

    void list(Listed done) override;

    // The locks of a ListInhibitors reply; empty when it does not read as one.
    static std::vector<PowerAssertion> locksIn(sd_bus_message* reply);

  private:
    std::shared_ptr<SystemBusConnection> bus_;
    std::chrono::milliseconds callTimeout_;
};

}  // namespace velantrix
