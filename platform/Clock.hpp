#pragma once

namespace velantrix {

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC. Every time the system stores is
// seconds since 2001 as a double.
inline constexpr double kReferenceDateOffset = 978307200.0;

class Clock {
  public:
    virtual ~Clock() = default;
    // Wall-clock time in seconds since 2001-01-01 00:00:00 UTC.
    virtual double now() const = 0;
};

class SystemClock final : public Clock {
  public:
    double now() const override;
};

// The process-wide real clock.
const Clock& systemClock();

}  // namespace velantrix
