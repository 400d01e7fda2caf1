#pragma once

#include <functional>
#include <memory>
#include <string>

#include "VelantrixDaemon/monitors/MainLoopRelay.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"
#include "platform/SystemSleep.hpp"

namespace velantrix {

// The system's sleep and wake notices, and the request to sleep now. Subscribes while being
// built, without waiting for the system; never holds sleep off (that is the helper's job). After
// every wake it calls onWake on the main loop. While the notices cannot be had (no system bus
// yet, or it was lost) it says so once and calls no onWake; the platform subscribes again once
// the bus answers. Main loop only.
class SystemPowerMonitor {
  public:
    SystemPowerMonitor(std::unique_ptr<SystemSleep> system, Scheduler& scheduler);
    ~SystemPowerMonitor();
    SystemPowerMonitor(const SystemPowerMonitor&) = delete;
    SystemPowerMonitor& operator=(const SystemPowerMonitor&) = delete;

    // Set once by the coordinator; called after every wake.
    std::function<void()> onWake;

    // Whether the sleep and wake notices are being received.
    bool isRegistered() const { return registered_; }

    // Asks the system to sleep now, without waiting for its answer; a refusal is logged on the
    // main loop, nothing is retried.
    void sleepNow();

  private:
    void handle(SystemSleep::Event event);
    void availability(bool available, const std::string& why);

    Logger log_;
    std::unique_ptr<SystemSleep> system_;
    bool registered_ = false;
    bool told_ = false;  // the notices' state has been logged
    MainLoopRelay relay_;
    std::unique_ptr<Subscription> watch_;
};

}  // namespace velantrix
