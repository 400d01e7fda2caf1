#pragma once

#include <string>

#include "platform/TemperatureSensors.hpp"

namespace velantrix {

// The CPU's temperature sensors under <sysRoot>, in four kinds: every temp*_input of the hwmon
// devices named coretemp, k10temp, zenpower or cpu_thermal (but "Tctl" where "Tdie" is given
// too); the thermal zones whose type names the CPU package (x86_pkg_temp, anything with "cpu");
// the hwmon devices named acpitz; the acpitz thermal zones. A kind is passed over when none of
// its sensors reads plausibly. Values are millidegrees Celsius.
class LinuxTemperatureSensors final : public TemperatureSensors {
  public:
    explicit LinuxTemperatureSensors(std::string sysRoot = "/sys") : sysRoot_(std::move(sysRoot)) {}

    TemperatureReadout readCPU(PlausibleTest plausible) override;

  private:
    std::string sysRoot_;
};

}  // namespace velantrix
