#pragma once

namespace velantrix {

// Whether this computer has a lid and a built-in battery. Offered to clients outside the three
// programs (such as a menu-bar app); probed once per process and then kept.
struct DeviceCapabilities {
    bool hasLid = false;
    bool hasBattery = false;

    DeviceCapabilities(bool hasLid, bool hasBattery) : hasLid(hasLid), hasBattery(hasBattery) {}

    // The value for this computer, probed on first use; later uses return the same value without
    // probing again, even if the hardware changed.
    static const DeviceCapabilities& current();

    // Neither a lid nor a battery.
    bool isDesktop() const { return !hasLid && !hasBattery; }

    static bool probeHasLid();
    static bool probeHasBattery();

    bool operator==(const DeviceCapabilities&) const = default;
};

}  // namespace velantrix
