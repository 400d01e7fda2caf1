/*
 * Forwards lid and battery probing to the platform functions and keeps the result.
 */
#include "shared/model/DeviceCapabilities.hpp"

#include "platform/DeviceProbe.hpp"

namespace velantrix {

const DeviceCapabilities& DeviceCapabilities::current() {
    // A function-local static is initialized exactly once, even when several threads call at the
    // same time, so the probes run once per process.
    static const DeviceCapabilities value = [] {
        const bool lid = probeHasLid();
        const bool battery = probeHasBattery();
        return DeviceCapabilities(lid, battery);
    }();
    return value;
}

bool DeviceCapabilities::probeHasLid() {
    return lidSwitchPresent();
}

bool DeviceCapabilities::probeHasBattery() {
    return builtInBatteryPresent();
}

}  // namespace velantrix
