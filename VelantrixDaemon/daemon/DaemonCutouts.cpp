// The safety cutouts: latch the cause, release everything, and clear the latch once the cause
// has passed.
#include "VelantrixDaemon/daemon/Daemon.hpp"

namespace velantrix {

void Daemon::handleThermalCutout() {
    handleCutout(CutoutLatch::Cause::thermal);
}

void Daemon::handleLowBatteryCutout() {
    handleCutout(CutoutLatch::Cause::lowBattery);
}

void Daemon::handleCutout(CutoutLatch::Cause cause) {
    const bool thermal = cause == CutoutLatch::Cause::thermal;
    log_.error(thermal ? "Thermal cutout triggered — releasing all assertions"
                       : "Low-battery cutout triggered — releasing all assertions");
    if (lidClosedAt_)
        (thermal ? thermalCutoutWhileClosed_ : lowBatteryCutoutWhileClosed_) = true;
    lastReleaseCause_ = ReleaseCause::safetyCutout;
    cutoutLatch_.trip(cause);
    updateLatchRecheckTimer();
    updateLidWatch();
    registry_.removeAll();
    recordChange(thermal ? DaemonEvent::thermalCutout : DaemonEvent::lowBatteryCutout);
}

void Daemon::updateLatchRecheckTimer() {
    const bool thermalLatched = cutoutLatch_.active.count(CutoutLatch::Cause::thermal) > 0;
    if (thermalLatched && !latchRecheckTimer_.isActive())
        latchRecheckTimer_.every(latchRecheckInterval, guarded([this] { latchRecheckTick(); }));
    else if (!thermalLatched)
        latchRecheckTimer_.cancel();
}

void Daemon::latchRecheckTick() {
    // The latch is looked at again when the reading comes (temperatureRefreshed).
    thermalMonitor_.refresh();
}

void Daemon::recheckCutoutLatch() {
    if (!cutoutLatch_.isLatched())
        return;
    // While the latch holds, the temperature is read once a recheck interval: a reading counts
    // here for two of those.
    const auto battery = batteryMonitor_.currentReading();
    const auto cleared =
        cutoutLatch_.clearRecovered(thermalMonitor_.readingCelsius(2 * latchRecheckInterval),
                                    battery ? std::optional(battery->percent) : std::nullopt,
                                    battery ? std::optional(battery->onBattery) : std::nullopt,
                                    settings_.lowBatteryThresholdPercent, lidMonitor_.isLidClosed(),
                                    now(), settings_.thermalThresholdCelsius);
    if (cleared.empty())
        return;
    std::string names;
    for (const auto cause : cleared)
        names += (names.empty() ? "" : ",") + std::string(rawValue(cause));
    log_.notice("Cutout latch cleared: " + names);
    updateLatchRecheckTimer();
    updateLidWatch();
    post([this] { broadcastStatus(); });
    relaunchIfBinaryReplaced();
}

}  // namespace velantrix
