/*
 * Holds which safety cutouts are latched and decides when each one clears. trip adds a cause.
 * clearRecovered is run on each new set of readings; it erases the causes whose condition has
 * passed and returns them, so the caller can react once per clear. blockedMessage turns whatever
 * is still active into the refusal text. The thermal cool-down start time in thermalCoolSince is
 * shared state: trip resets it and clearRecovered starts, keeps or resets it.
 */
#include "shared/policy/CutoutLatch.hpp"

#include <cmath>

namespace velantrix {

std::string_view rawValue(CutoutLatch::Cause cause) {
    return cause == CutoutLatch::Cause::thermal ? "thermal" : "lowBattery";
}

std::optional<CutoutLatch::Cause> cutoutCauseFromRawValue(std::string_view text) {
    // Searching allCauses means every cause converts back from its rawValue, and unknown text
    // gives nullopt.
    for (const auto cause : CutoutLatch::allCauses)
        if (rawValue(cause) == text)
            return cause;
    return std::nullopt;
}

void CutoutLatch::trip(Cause cause) {
    active.insert(cause);
    // A trip during a running cool-down makes the wait start over from the next cool reading.
    if (cause == Cause::thermal)
        thermalCoolSince.reset();
}

std::set<CutoutLatch::Cause> CutoutLatch::clearRecovered(std::optional<double> celsius,
                                                         std::optional<std::int64_t> batteryPercent,
                                                         std::optional<bool> onBattery,
                                                         std::int64_t lowBatteryThresholdPercent,
                                                         bool lidClosed, double now,
                                                         double thermalThresholdCelsius) {
    std::set<Cause> cleared;

    if (active.contains(Cause::thermal)) {
        // With a threshold of 95, a reading of 90 or lower is cool. An absent or NaN reading
        // counts as hot.
        const bool cool = celsius && !std::isnan(*celsius) &&
                          *celsius <= thermalThresholdCelsius - thermalHysteresisCelsius;
        if (cool) {
            // Only the first cool reading sets the start time; later cool readings keep it, and
            // one hot reading resets it.
            if (!thermalCoolSince)
                thermalCoolSince = now;
        } else {
            thermalCoolSince.reset();
        }
        const bool cooledDown =
            thermalCoolSince && now - *thermalCoolSince >= thermalCoolDownSeconds;
        // Opening the lid clears the cause whatever the temperature. With the lid closed, cool
        // since t=1000, it clears at t>=1600.
        if (!lidClosed || cooledDown) {
            active.erase(Cause::thermal);
            cleared.insert(Cause::thermal);
            thermalCoolSince.reset();
        }
    }

    if (active.contains(Cause::lowBattery)) {
        // An unknown power source is not mains, so it cannot clear the cause on its own.
        const bool onMains = onBattery.has_value() && !*onBattery;
        const bool charged = batteryPercent && *batteryPercent >= lowBatteryThresholdPercent +
                                                                      batteryHysteresisPercent;
        if (!lidClosed || onMains || charged) {
            active.erase(Cause::lowBattery);
            cleared.insert(Cause::lowBattery);
        }
    }
    return cleared;
}

std::optional<std::string> CutoutLatch::blockedMessage() const {
    const bool thermal = active.contains(Cause::thermal);
    const bool lowBattery = active.contains(Cause::lowBattery);
    if (thermal && lowBattery)
        return "Safety cutouts are active (overheating and low battery) \u2014 acquires are paused "
               "until conditions recover or the lid opens.";
    if (thermal)
        return "The thermal cutout fired \u2014 acquires are paused until the computer cools down "
               "or "
               "the lid opens.";
    if (lowBattery)
        return "The low-battery cutout fired \u2014 acquires are paused until charging resumes or "
               "the lid opens.";
    return std::nullopt;
}

}  // namespace velantrix
