#pragma once

#include <cstdint>

#include "shared/policy/ReleaseCause.hpp"

namespace velantrix {

// Whether the machine has become too hot while the lid is closed and something is kept awake.
struct ThermalCutoutEvaluator {
    // All terms hold and the reading is at or above the threshold; a reading that is not a
    // number never trips.
    static bool shouldTrip(bool enabled, bool lidClosed, bool isBlocking, double celsius,
                           double thresholdCelsius);
};

// Whether the battery has run low while the lid is closed and something is kept awake.
struct LowBatteryCutoutEvaluator {
    // All terms hold and the charge is at or below the threshold.
    static bool shouldTrip(std::int64_t percent, std::int64_t thresholdPercent, bool enabled,
                           bool onBattery, bool lidClosed, bool isBlocking);
};

// Whether to put the machine to sleep at once after a cutout emptied the registry.
struct CutoutSleepDecider {
    // The last cause is a safety cutout, the lid is closed (with no external display) and the
    // helper applied the last request.
    static bool shouldRequestSleep(ReleaseCause lastReleaseCause, bool lidClosed,
                                   bool helperApplied);
};

}  // namespace velantrix
