#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "VelantrixDaemon/monitors/CPUTemperatureReader.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// Watches the CPU temperature while the computer is kept awake: reads at once when blocking
// begins and every pollInterval seconds while it lasts, reports each reading, and trips the
// thermal cutout when it runs hot with the lid closed. Main loop only.
class ThermalMonitor {
  public:
    static constexpr double pollInterval = 15.0;

    ThermalMonitor(std::unique_ptr<CPUTemperatureReader> reader, Scheduler& scheduler);
    ~ThermalMonitor();
    ThermalMonitor(const ThermalMonitor&) = delete;
    ThermalMonitor& operator=(const ThermalMonitor&) = delete;

    // Opens the reader; checks at once and starts polling when already blocking. Called once,
    // after the settings and handlers are set.
    void start();

    // Settings and the lid: plain stores, used by the next check.
    void setEnabled(bool enabled) { enabled_ = enabled; }
    void setThresholdCelsius(double celsius) { thresholdCelsius_ = celsius; }
    void setLidClosed(bool closed) { lidClosed_ = closed; }
    bool enabled() const { return enabled_; }
    double thresholdCelsius() const { return thresholdCelsius_; }
    bool lidClosed() const { return lidClosed_; }

    // True: check at once and poll (unless already polling); false: stop polling.
    void setBlocking(bool blocking);
    bool isBlocking() const { return isBlocking_; }
    bool isPolling() const { return timer_.isActive(); }

    std::optional<double> lastReadingCelsius() const { return lastReadingCelsius_; }
    // A fresh reading, stored as the last one; the last one when none can be had. Calls no
    // handler and tests no cutout.
    std::optional<double> currentReading();
    // One poll: read, store, report, test the cutout.
    void check();

    // Set by the coordinator; called synchronously on the main loop from check().
    std::function<void(double celsius)> onReading;
    std::function<void()> onCutout;

  private:
    Logger log_;
    std::unique_ptr<CPUTemperatureReader> reader_;
    bool enabled_ = true;
    double thresholdCelsius_ = 80.0;
    bool lidClosed_ = false;
    bool isBlocking_ = false;
    std::optional<double> lastReadingCelsius_;
    ScopedTimer timer_;
};

}  // namespace velantrix
