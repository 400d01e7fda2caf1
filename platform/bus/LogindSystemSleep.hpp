#pragma once

#include <chrono>
#include <memory>

#include "platform/SystemSleep.hpp"
#include "platform/bus/SystemBusConnection.hpp"

namespace velantrix {

// Sleep and wake through systemd-logind, on the daemon's bus connection: its PrepareForSleep
// signal (true before sleeping, false after waking), subscribed again on every new connection,
// and its Suspend call for the request to sleep now. Nothing waits for the bus.
class LogindSystemSleep final : public SystemSleep {
  public:
    explicit LogindSystemSleep(std::shared_ptr<SystemBusConnection> bus,
                               std::chrono::milliseconds callTimeout = std::chrono::seconds(10))
        : bus_(std::move(bus)), callTimeout_(callTimeout) {}

    std::unique_ptr<Subscription> watch(Handler onEvent, Availability onAvailability) override;
    // done runs on the bus thread.
    void sleepNow(SleepAnswer done) override;

  private:
    std::shared_ptr<SystemBusConnection> bus_;
    std::chrono::milliseconds callTimeout_;
};

}  // namespace velantrix
