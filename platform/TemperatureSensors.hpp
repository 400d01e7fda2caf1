#pragma once

#include <string>
#include <vector>

namespace velantrix {

// The values of the CPU's temperature sensors at one moment.
struct TemperatureReadout {
    // Degrees Celsius, one per sensor that gave a number, in a fixed order; not yet judged
    // plausible.
    std::vector<double> celsius;
    // What could not be read of sensors that exist; empty when nothing went wrong.
    std::vector<std::string> problems;
};

// The CPU temperature sensors the system exposes.
class TemperatureSensors {
  public:
    virtual ~TemperatureSensors() = default;
    virtual TemperatureReadout readCPU() = 0;
};

}  // namespace velantrix
