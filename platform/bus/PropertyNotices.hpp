#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/LidNotices.hpp"
#include "platform/bus/SystemBusConnection.hpp"

struct sd_bus;
struct sd_bus_message;

namespace velantrix {

// Notices of a change of one property of a system service: its PropertiesChanged signal,
// subscribed on the daemon's bus connection (again on every new connection). Once the
// subscription stands, `check` finds out on the bus whether the service announces the property
// at all, and says so through its answer (an empty text: it does; otherwise why not). Shared by
// the lid notices of logind and UPower.
class PropertyNotices final : public LidNotices {
  public:
    // Asks the service (asynchronously, on the bus thread) and calls the answer once.
    using Check = std::function<void(sd_bus* bus, std::function<void(std::string whyNot)> answer)>;

    struct Source {
        std::string name;  // for the log
        const char* service;
        const char* path;
        const char* interface;
        const char* property;
    };

    PropertyNotices(std::shared_ptr<SystemBusConnection> bus, Source source, Check check)
        : bus_(std::move(bus)), source_(std::move(source)), check_(std::move(check)) {}

    std::string name() const override { return source_.name; }
    std::unique_ptr<Subscription> watch(Event onEvent, Availability onAvailability) override;

    // Whether a PropertiesChanged signal's body (interface, changed values, invalidated names)
    // names the property of that interface. At most `limit` entries of each list are looked at.
    static bool namesProperty(sd_bus_message* signal, const char* interface, const char* property,
                              int limit = 256);

  private:
    std::shared_ptr<SystemBusConnection> bus_;
    Source source_;
    Check check_;
};

}  // namespace velantrix
