#pragma once

#include <string>
#include <string_view>

#include "platform/PowerSupplies.hpp"

namespace velantrix {

// The power sources under <sysRoot>/class/power_supply. A source of type "Battery" whose scope is
// not "Device" is the computer's own battery; its charge is energy_now of energy_full (µWh),
// else charge_now of charge_full (µAh), else capacity of 100, the first of these whose full
// figure is above 0; it powers the computer while its status is "Discharging". A source of type
// "Mains" whose online reads 1 is a plugged-in adapter. A battery whose
// present reads 0 (an empty bay) gives no charge. Change notices come from the kernel's uevents
// of the power_supply subsystem (a NETLINK_KOBJECT_UEVENT socket).
class LinuxPowerSupplies final : public PowerSupplies {
  public:
    explicit LinuxPowerSupplies(std::string sysRoot = "/sys") : sysRoot_(std::move(sysRoot)) {}

    std::vector<PowerSource> read() override;
    std::unique_ptr<Subscription> watch(Event onChange, SourceLost onLost) override;

    // Watches an open, non-blocking uevent socket (and closes it when the watch ends): a batch
    // of messages with a power_supply event from the kernel calls onChange once.
    static std::unique_ptr<Subscription> watchSocket(int fd, Event onChange, SourceLost onLost);

    // Whether one uevent message ("action@devpath", then NUL-separated KEY=value lines) is about
    // the power_supply subsystem.
    static bool isPowerSupplyEvent(std::string_view message);

  private:
    std::string sysRoot_;
};

}  // namespace velantrix
