#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/LidNotices.hpp"
#include "platform/bus/SystemBusConnection.hpp"

namespace velantrix {

// Lid notices from systemd-logind: the change of its manager's LidClosed property, which any
// user may watch. logind announces it since systemd 256; an older one is found out from its own
// description of the property and then gives no notices.
class LogindLidNotices {
  public:
    static std::unique_ptr<LidNotices> make(
        std::shared_ptr<SystemBusConnection> bus,
        std::chrono::milliseconds callTimeout = std::chrono::seconds(10));

    // Whether an introspection of logind's manager object says that LidClosed is announced
    // through PropertiesChanged (its EmitsChangedSignal annotation is absent, "true" or
    // "invalidates"). A description larger than maxDescriptionBytes is not looked at.
    static bool announcesLidChanges(std::string_view introspection);
    static constexpr std::size_t maxDescriptionBytes = 1 << 20;
};

}  // namespace velantrix
