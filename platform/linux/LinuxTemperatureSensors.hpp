#pragma once

#include <string>

#include "platform/TemperatureSensors.hpp"

namespace velantrix {

// The CPU's temperature sensors under <sysRoot>: every temp*_input of the hwmon devices named
// coretemp, k10temp, zenpower or cpu_thermal (but "Tctl" where "Tdie" is given too); failing
// those, the thermal zones whose type names the CPU package (x86_pkg_temp, anything with "cpu");
// failing those, the ACPI zone (hwmon acpitz, else the acpitz thermal zones). Values are
// millidegrees Celsius.
class LinuxTemperatureSensors final : public TemperatureSensors {
  public:
    explicit LinuxTemperatureSensors(std::string sysRoot = "/sys") : sysRoot_(std::move(sysRoot)) {}

    TemperatureReadout readCPU() override;

  private:
    std::string sysRoot_;
};

}  // namespace velantrix
