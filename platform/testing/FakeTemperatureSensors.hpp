#pragma once

#include "platform/TemperatureSensors.hpp"

namespace velantrix::testing {

// CPU sensor values the test sets by hand.
class FakeTemperatureSensors final : public TemperatureSensors {
  public:
    TemperatureReadout readout;
    int reads = 0;

    TemperatureReadout readCPU(PlausibleTest) override {
        ++reads;
        return readout;
    }
};

}  // namespace velantrix::testing
