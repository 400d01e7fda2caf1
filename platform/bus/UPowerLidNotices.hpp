#pragma once

#include <chrono>
#include <memory>

#include "platform/LidNotices.hpp"
#include "platform/bus/SystemBusConnection.hpp"

namespace velantrix {

// Lid notices from UPower: the change of its LidIsClosed property, which any user may watch,
// where UPower tracks the lid (its LidIsPresent is true; newer UPowers leave the lid to logind).
// A UPower that is not running is not started for it.
class UPowerLidNotices {
  public:
    static std::unique_ptr<LidNotices> make(
        std::shared_ptr<SystemBusConnection> bus,
        std::chrono::milliseconds callTimeout = std::chrono::seconds(10));
};

}  // namespace velantrix
