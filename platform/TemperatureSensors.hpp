#pragma once

#include <string>
#include <vector>

namespace velantrix {

// The values of the CPU's temperature sensors at one moment.
struct TemperatureReadout {
    // Degrees Celsius, one per sensor that gave a number, in a fixed order: those of one kind of
    // sensor, at least one of which passed the plausibility test (the others may not have).
    std::vector<double> celsius;
    // What could not be read of sensors that exist; empty when nothing went wrong.
    std::vector<std::string> problems;
};

// The CPU temperature sensors the system exposes, in kinds that are tried one after another (the
// processor's own before the board's).
class TemperatureSensors {
  public:
    // Whether a value (degrees Celsius) is one a working sensor gives.
    using PlausibleTest = bool (*)(double celsius);

    virtual ~TemperatureSensors() = default;
    // The values of the first kind of sensor that gives at least one plausible value, and the
    // problems of every kind tried up to it. A kind whose sensors give no plausible value (a chip
    // that reads only 0 or 200 degrees, files that cannot be read) counts as absent, so the next
    // kind is tried; when no kind gives one, there are no values. May run on two threads at once
    // (a read that a wedged driver holds up, and one behind it).
    virtual TemperatureReadout readCPU(PlausibleTest plausible) = 0;
};

}  // namespace velantrix
