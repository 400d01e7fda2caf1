#pragma once

#include <cstdint>
#include <optional>

namespace velantrix {

// One deadline that moves, and at most one timer that counts for it: moving the deadline later
// leaves the timer set (it looks again when it comes, and the rest waits for a timer of its own),
// moving it earlier sets a timer for it at once and the one set before counts no more. A client
// that moves a deadline again and again so keeps one timer alive, not one per move. Times are
// seconds on the caller's monotonic clock. Not thread-safe: its owner keeps it under a lock.
class MovingDeadline {
  public:
    // A timer to set: the delay, and the token it brings back.
    struct Timer {
        double delay = 0;
        std::uint64_t token = 0;
    };

    // Moves the deadline to `at` (now being `now`); the timer to set, unless one already set
    // comes no later than that.
    std::optional<Timer> moveTo(double at, double now);
    // A timer came back at `now`. True when it is the timer that counts and the deadline has
    // not moved later since it was set. Otherwise nothing is due; when the deadline moved later,
    // `next` is the timer to set for it.
    bool due(std::uint64_t token, double now, std::optional<Timer>& next);

  private:
    Timer arm(double at, double now);

    double deadline_ = 0;
    double timerAt_ = 0;
    std::uint64_t token_ = 0;  // of the timer that counts
    bool armed_ = false;       // a timer counts, and has not found the deadline come yet
};

}  // namespace velantrix
