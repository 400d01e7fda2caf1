/*
 * Maps each daemon event to its fixed raw string and back, and wraps both directions for JSON.
 */
#include "shared/model/DaemonEvent.hpp"

#include "shared/model/RawValue.hpp"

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
    // Reached only by a value outside the seven named cases, which is then written as "acquired".
    return "acquired";
}

std::optional<DaemonEvent> daemonEventFromRawValue(std::string_view raw) {
    // Only the cases listed here can be read back, so a new enumerator must be added to both the
    // switch and this list.
    return caseWithRawValue(
        {DaemonEvent::acquired, DaemonEvent::released, DaemonEvent::thermalCutout,
         DaemonEvent::lowBatteryCutout, DaemonEvent::idleRelease, DaemonEvent::lidClosed,
         DaemonEvent::lidOpened},
        raw);
}

json::Json toJSON(DaemonEvent event) {
    return json::Json(rawValue(event));
}

DaemonEvent daemonEventFromJSON(const json::Json& value, std::string_view key) {
    return json::toEnum(value, key, daemonEventFromRawValue);
}

}  // namespace velantrix
