#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "VelantrixDaemon/monitors/BackgroundReading.hpp"
#include "VelantrixDaemon/monitors/CPUTemperatureReader.hpp"
#include "platform/BackgroundWork.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// Watches the CPU temperature while the computer is kept awake: reads at once when blocking
// begins and every pollInterval seconds while it lasts, reports each reading, and trips the
// thermal cutout when it runs hot with the lid closed. The sensors are read on the background
// work (an ACPI thermal zone waits for the embedded controller, which a wedged firmware holds for
// seconds), one read at a time; each reading is handled when it comes back. Main loop only.
class ThermalMonitor {
  public:
    static constexpr double pollInterval = 15.0;

    ThermalMonitor(std::unique_ptr<CPUTemperatureReader> reader, Scheduler& scheduler,
                   BackgroundWork& work);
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

    // The last plausible reading; absent until the first one.
    std::optional<double> lastReadingCelsius() const { return lastReadingCelsius_; }
    // Asks for a fresh reading, stored as the last one when it comes. While blocking, it is
    // reported and tested like a poll's; otherwise it calls neither onReading nor onCutout.
    void refresh();
    // A read is under way.
    bool isReading() const { return reading_.reading(); }

    // Set by the coordinator; called on the main loop. onReading and onCutout: for a plausible
    // reading that comes while blocking. onRefreshed: after every read, whatever it found.
    std::function<void(double celsius)> onReading;
    std::function<void()> onCutout;
    std::function<void()> onRefreshed;

  private:
    void arrived(std::optional<double> celsius);
    // Reports a reading taken while blocking and tests the cutout.
    void check(double celsius);

    Logger log_;
    std::shared_ptr<CPUTemperatureReader> reader_;
    bool enabled_ = true;
    double thresholdCelsius_ = 80.0;
    bool lidClosed_ = false;
    bool isBlocking_ = false;
    std::optional<double> lastReadingCelsius_;
    ScopedTimer timer_;
    BackgroundReading<std::optional<double>> reading_;
};

}  // namespace velantrix
