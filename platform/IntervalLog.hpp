#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace velantrix {

// Lets a repeated fault reach the log once per kind per interval: the first line of a kind goes
// out, and the next of that kind only once the interval has passed since the last that went out.
// A peer that repeats a fault thousands of times a second so writes one line a minute, not a
// flood. Kinds are the caller's own words (or a peer's uid), never a peer's free text, so that
// the kinds remembered stay few. Not thread-safe: each user keeps its own or guards it.
class IntervalLog {
  public:
    explicit IntervalLog(double intervalSeconds) : interval_(intervalSeconds) {}

    // Whether a line of this kind may go out at `now` (seconds on a monotonic clock); remembers
    // that it went out when so.
    bool admit(std::string_view kind, double now);

    double interval() const { return interval_; }

  private:
    double interval_;
    std::map<std::string, double, std::less<>> lastAdmitted_;
};

}  // namespace velantrix
