#pragma once

#include <string>

namespace velantrix {

// True when the firmware reports a lid switch: any <procRoot>/acpi/button/lid/*/state exists.
// Its current position plays no part.
bool lidSwitchPresent(const std::string& procRoot = "/proc");

// True when a built-in battery is present: a <sysRoot>/class/power_supply/* entry of type
// "Battery" whose scope is not "Device" (a device's scope marks a mouse's or a headset's battery).
bool builtInBatteryPresent(const std::string& sysRoot = "/sys");

}  // namespace velantrix
