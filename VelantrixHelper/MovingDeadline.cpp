/*
 * Tracks a moving deadline with one live timer: moveTo and due return timers to set, tagged by a
 * fresh token.
 */
#include "VelantrixHelper/MovingDeadline.hpp"

#include <algorithm>

namespace velantrix {

std::optional<MovingDeadline::Timer> MovingDeadline::moveTo(double at, double now) {
    deadline_ = at;
    if (armed_ && timerAt_ <= at)
        return std::nullopt;
    return arm(at, now);
}

bool MovingDeadline::due(std::uint64_t token, double now, std::optional<Timer>& next) {
    next.reset();
    if (!armed_ || token != token_)
        return false;
    // Deadline moved later: timer set for 10 returning at now 10, deadline 15, re-arms with delay
    // 5.
    if (deadline_ > timerAt_) {
        next = arm(deadline_, now);
        return false;
    }
    armed_ = false;
    return true;
}

MovingDeadline::Timer MovingDeadline::arm(double at, double now) {
    armed_ = true;
    timerAt_ = at;
    return {std::max(0.0, at - now), ++token_};
}

}  // namespace velantrix
