/*
 * Stateless predicates for the two safety cutouts and for sleeping after one. Each is a
 * conjunction of flags with at most one threshold comparison, so callers can evaluate them on
 * every new reading without keeping anything between calls.
 */
#include "shared/policy/CutoutEvaluators.hpp"

#include <cmath>

namespace velantrix {

bool ThermalCutoutEvaluator::shouldTrip(bool enabled, bool lidClosed, bool isBlocking,
                                        double celsius, double thresholdCelsius) {
    // A NaN reading or threshold returns false before any flag is looked at.
    if (std::isnan(celsius) || std::isnan(thresholdCelsius))
        return false;
    return enabled && lidClosed && isBlocking && celsius >= thresholdCelsius;
}

bool LowBatteryCutoutEvaluator::shouldTrip(std::int64_t percent, std::int64_t thresholdPercent,
                                           bool enabled, bool onBattery, bool lidClosed,
                                           bool isBlocking) {
    // Equal values trip: a 10 percent charge against a threshold of 10 counts as low.
    return enabled && onBattery && lidClosed && isBlocking && percent <= thresholdPercent;
}

bool CutoutSleepDecider::shouldRequestSleep(ReleaseCause lastReleaseCause, bool lidClosed,
                                            bool helperApplied) {
    return lastReleaseCause == ReleaseCause::safetyCutout && lidClosed && helperApplied;
}

}  // namespace velantrix
