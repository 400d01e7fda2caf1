#pragma once

#include <functional>
#include <memory>
#include <string>

#include "VelantrixDaemon/monitors/MainLoopRelay.hpp"
#include "VelantrixDaemon/monitors/ProblemLog.hpp"
#include "platform/LidSensor.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// Whether the lid is closed, and every change of it. Reads the switch once while being built and
// watches it from then on; a change calls onChange on the main loop. When the switch exists but
// gives no change notices, the monitor reads it again every pollInterval seconds while the
// computer is being kept awake (setBlocking), the only time a missed close matters. A computer
// without a lid reads as open for the whole run. Main loop only.
class LidStateMonitor {
  public:
    // The fallback re-read period: the battery monitor's poll period.
    static constexpr double pollInterval = 60.0;

    LidStateMonitor(std::unique_ptr<LidSensor> sensor, Scheduler& scheduler);
    ~LidStateMonitor();
    LidStateMonitor(const LidStateMonitor&) = delete;
    LidStateMonitor& operator=(const LidStateMonitor&) = delete;

    // The last position read (true: closed).
    bool isLidClosed() const { return isLidClosed_; }

    // Set once by the coordinator; called with the new position after each change, not for the
    // position found while being built.
    std::function<void(bool closed)> onChange;

    // The coordinator's blocking state; drives the fallback re-reads only.
    void setBlocking(bool blocking);
    bool isBlocking() const { return isBlocking_; }

  private:
    void refresh();
    void noticesLost(const std::string& why);
    void apply(const LidReading& reading);
    void updatePollTimer();

    Logger log_;
    std::unique_ptr<LidSensor> sensor_;
    bool isLidClosed_ = false;
    bool isBlocking_ = false;
    bool polling_ = false;  // no change notices: re-read while blocking
    ProblemLog problems_{log_};
    ScopedTimer pollTimer_;
    MainLoopRelay relay_;
    std::unique_ptr<Subscription> watch_;
};

}  // namespace velantrix
