#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velantrix {

// The safety cutouts that fired and still hold: while a cause is latched, acquires are refused.
// A cause clears when its condition has passed (with hysteresis, and a cool-down for the
// temperature) or when the lid opens. Not persisted: a restarted daemon starts unlatched.
struct CutoutLatch {
    enum class Cause { thermal, lowBattery };
    static constexpr std::array<Cause, 2> allCauses{Cause::thermal, Cause::lowBattery};

    // The reading must fall to the threshold minus this before the cool-down runs.
    static constexpr double thermalHysteresisCelsius = 5.0;
    // How long the reading must stay cool before the thermal cause clears with the lid closed.
    static constexpr double thermalCoolDownSeconds = 600.0;
    // The charge must reach the threshold plus this to clear the low-battery cause.
    static constexpr std::int64_t batteryHysteresisPercent = 5;

    std::set<Cause> active;
    // When the temperature last became cool enough; absent while no cool-down runs.
    std::optional<double> thermalCoolSince;

    friend bool operator==(const CutoutLatch&, const CutoutLatch&) = default;

    // Latches a cause; a thermal trip also restarts the cool-down.
    void trip(Cause cause);
    // Removes every cause whose condition has passed and returns those cleared by this call.
    // Missing readings never clear a cause by themselves (an unknown power source counts as
    // battery), and a temperature that is not a number stops the cool-down.
    std::set<Cause> clearRecovered(std::optional<double> celsius,
                                   std::optional<std::int64_t> batteryPercent,
                                   std::optional<bool> onBattery,
                                   std::int64_t lowBatteryThresholdPercent, bool lidClosed,
                                   double now, double thermalThresholdCelsius);
    bool isLatched() const { return !active.empty(); }
    // The refusal for acquires while latched; absent when nothing is latched.
    std::optional<std::string> blockedMessage() const;
};

// "thermal" or "lowBattery".
std::string_view rawValue(CutoutLatch::Cause cause);
std::optional<CutoutLatch::Cause> cutoutCauseFromRawValue(std::string_view rawValue);

}  // namespace velantrix
