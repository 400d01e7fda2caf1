#pragma once

#include <atomic>

#include "platform/Clock.hpp"

namespace velantrix::testing {

// A clock that moves only when a test moves it.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(double start = 800000000.0) : now_(start) {}
    double now() const override { return now_.load(); }
    void set(double t) { now_.store(t); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }

  private:
    std::atomic<double> now_;
};

}  // namespace velantrix::testing
