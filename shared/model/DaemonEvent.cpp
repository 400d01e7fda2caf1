#include "shared/model/DaemonEvent.hpp"

#include <string>

namespace velantrix {

std::string_view rawValue(DaemonEvent event) {
    switch (event) {
        case DaemonEvent::acquired:
            return "acquired";
        case DaemonEvent::released:
            return "released";
        case DaemonEvent::thermalCutout:
            return "thermalCutout";
        case DaemonEvent::lowBatteryCutout:
            return "lowBatteryCutout";
        case DaemonEvent::idleRelease:
            return "idleRelease";
        case DaemonEvent::lidClosed:
            return "lidClosed";
        case DaemonEvent::lidOpened:
            return "lidOpened";
    }
    return "acquired";
}

std::optional<DaemonEvent> daemonEventFromRawValue(std::string_view raw) {
    for (auto event : {DaemonEvent::acquired, DaemonEvent::released, DaemonEvent::thermalCutout,
                       DaemonEvent::lowBatteryCutout, DaemonEvent::idleRelease,
                       DaemonEvent::lidClosed, DaemonEvent::lidOpened})
        if (rawValue(event) == raw)
            return event;
    return std::nullopt;
}

json::Json toJSON(DaemonEvent event) {
    return json::Json(rawValue(event));
}

DaemonEvent daemonEventFromJSON(const json::Json& value, std::string_view key) {
    const auto event = daemonEventFromRawValue(json::toString(value, key));
    if (!event)
        throw json::DecodingError("'" + std::string(key) + "' is not a known event");
    return *event;
}

}  // namespace velantrix
