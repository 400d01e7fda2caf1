#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VelantrixDaemon/monitors/BackgroundReading.hpp"
#include "VelantrixDaemon/monitors/MainLoopRelay.hpp"
#include "VelantrixDaemon/monitors/ProblemLog.hpp"
#include "platform/BackgroundWork.hpp"
#include "platform/Logger.hpp"
#include "platform/PowerSupplies.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// The internal batteries' charge and whether the computer runs on them; trips the low-battery
// cutout when it runs low on battery power with the lid closed while the computer is kept awake.
// A computer with two batteries (a second one in a bay, a slice) reads their charge together.
// Reads at start(), on every change notice of the power sources, on every change of the lid or
// blocking state, and every pollInterval seconds while blocking with the lid closed. The sources
// are read on the background work (a battery's figures come from the embedded controller, which a
// wedged firmware holds for seconds), one read at a time; each reading is handled when it comes
// back. The change notices keep a reading current however old it is, but none is while a read
// has been out for two poll intervals. Main loop only.
class BatteryMonitor {
  public:
    static constexpr double pollInterval = 60.0;

    BatteryMonitor(std::unique_ptr<PowerSupplies> supplies, Scheduler& scheduler,
                   BackgroundWork& work);
    ~BatteryMonitor();
    BatteryMonitor(const BatteryMonitor&) = delete;
    BatteryMonitor& operator=(const BatteryMonitor&) = delete;

    // One reading, then the change notices. Called once, after the settings and handlers are set.
    void start();

    // Settings: plain stores, used by the next reading.
    void setEnabled(bool enabled) { enabled_ = enabled; }
    void setThresholdPercent(std::int64_t percent) { thresholdPercent_ = percent; }
    bool enabled() const { return enabled_; }
    std::int64_t thresholdPercent() const { return thresholdPercent_; }

    // A new value asks for a reading at once and starts or stops the poll; the same value does
    // nothing.
    void setLidClosed(bool closed);
    void setBlocking(bool blocking);
    bool lidClosed() const { return lidClosed_; }
    bool isBlocking() const { return isBlocking_; }

    struct Reading {
        std::int64_t percent = 0;
        bool onBattery = false;
        bool operator==(const Reading&) const = default;
    };
    // The latest reading; absent until the first one, and while a read has stalled.
    std::optional<Reading> currentReading() const;
    bool isPolling() const { return pollTimer_.isActive(); }
    // A read is under way (and has not stalled).
    bool isReading() const { return reading_.reading(); }
    int readsOut() const { return reading_.readsOut(); }

    // Set by the coordinator; called on the main loop when a reading comes.
    std::function<void(std::int64_t percent, bool onBattery)> onReading;
    std::function<void()> onCutout;

    // The charge of current of max as a whole percentage, halves away from zero; absent when
    // max is not above 0 or the result does not fit a signed 64-bit integer.
    static std::optional<std::int64_t> percentage(std::int64_t current, std::int64_t max);

    // The computer's own batteries together: the sum of their charges over the sum of their
    // full charges when all count the same measure (else the mean of their fractions), on
    // battery while any of them powers the computer and no mains adapter is plugged in (some
    // firmware calls a battery held at its charge limit discharging). Sources of other kinds and
    // batteries without a usable charge are left out; absent when no battery is left.
    static std::optional<Reading> batteryReading(const std::vector<PowerSource>& sources);

  private:
    // Asks for a reading, which evaluate() handles when it comes: for a change of the lid or
    // blocking state or a poll the read under way will do; after a change notice, one that
    // starts now.
    void read() { reading_.request(); }
    void readAfterNow() { reading_.requestAfterNow(); }
    void evaluate(const std::vector<PowerSource>& sources);
    void noticesLost(const std::string& why);
    void updateFlag(bool& flag, bool value);
    void updatePollTimer();

    Logger log_;
    std::shared_ptr<PowerSupplies> supplies_;
    bool enabled_ = true;
    std::int64_t thresholdPercent_ = 20;
    bool lidClosed_ = false;
    bool isBlocking_ = false;
    std::optional<Reading> last_;
    ProblemLog problems_{log_};
    ScopedTimer pollTimer_;
    BackgroundReading<std::vector<PowerSource>> reading_;
    MainLoopRelay relay_;
    std::unique_ptr<Subscription> watch_;
};

}  // namespace velantrix
