#pragma once

#include <chrono>
#include <set>
#include <string>

#include "platform/SleepInhibitor.hpp"

namespace velantrix {

// Inhibitor locks from systemd-logind (org.freedesktop.login1 on the system bus, which
// DBUS_SYSTEM_BUS_ADDRESS may move). Each call opens its own bus connection and closes it once
// the lock's descriptor is in hand, so calls from different threads never share one and a
// restarted bus is simply found again.
class LogindInhibitor final : public SleepInhibitor {
  public:
    explicit LogindInhibitor(std::chrono::milliseconds callTimeout = std::chrono::seconds(10))
        : callTimeout_(callTimeout) {}
    InhibitorLock inhibit(const std::string& what, const std::string& who,
                          const std::string& why) override;
    std::set<std::string> listedBlocks() override;

  private:
    std::chrono::milliseconds callTimeout_;
};

}  // namespace velantrix
