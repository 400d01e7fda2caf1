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
// seconds), one read at a time; each reading is handled when it comes back. A reading tells the
// temperature for maxReadingAge seconds, and none does while a read is out for as long: a sensor
// that stops answering makes the temperature unreadable, never leaves the last one standing.
// Main loop only.
class ThermalMonitor {
  public:
    static constexpr double pollInterval = 15.0;
    static constexpr double maxReadingAge = 2 * pollInterval;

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

    // The last plausible reading while it still tells the temperature: read at most maxAge
    // seconds ago (a caller that asks for readings less often than the poll may allow more), and
    // no read stalled since. Absent otherwise.
    std::optional<double> readingCelsius(double maxAge = maxReadingAge) const;
    // No reading tells the temperature, and not for want of asking: a read has stalled, or the
    // last reading aged while reads were out or came back without a value. After a quiet spell
    // (no read came back for maxReadingAge seconds and none was out, as nobody asked) the
    // temperature is not known, but no stall either: it is unreadable only once the read asked
    // for next comes back without a value or stalls.
    bool isUnreadable() const;
    // Asks for a fresh reading, stored as the last one when it comes. While blocking, it is
    // reported and tested like a poll's; otherwise it calls neither onReading nor onCutout.
    void refresh();
    // A read is under way (and has not stalled).
    bool isReading() const { return reading_.reading(); }
    int readsOut() const { return reading_.readsOut(); }

    // Set by the coordinator; called on the main loop. onReading and onCutout: for a plausible
    // reading that comes while blocking. onRefreshed: after every read, whatever it found, and
    // when a read stalls.
    std::function<void(double celsius)> onReading;
    std::function<void()> onCutout;
    std::function<void()> onRefreshed;

  private:
    void arrived(std::optional<double> celsius);
    void stalled();
    // No read came back for maxReadingAge seconds.
    bool inQuietSpell() const;
    void refreshed();
    // Reports a reading taken while blocking and tests the cutout.
    void check(double celsius);

    Logger log_;
    std::shared_ptr<CPUTemperatureReader> reader_;
    bool enabled_ = true;
    double thresholdCelsius_ = 80.0;
    bool lidClosed_ = false;
    bool isBlocking_ = false;
    std::optional<double> lastReadingCelsius_;
    double lastReadAt_ = 0;  // the scheduler's monotonic seconds
    // When the last read came back, whatever it found; absent before the first.
    std::optional<double> lastAnswerAt_;
    // The read under way was asked for after a quiet spell.
    bool afterQuietSpell_ = false;
    Scheduler& scheduler_;
    ScopedTimer timer_;
    BackgroundReading<std::optional<double>> reading_;
};

}  // namespace velantrix
