#pragma once

#include <optional>
#include <string_view>

#include "shared/model/Json.hpp"

namespace velantrix {

// The kinds of event-log entry; the status snapshot reports the last one. In JSON an event is
// its raw value as a string.
enum class DaemonEvent {
    acquired,          // "acquired": a new assertion key was acquired
    released,          // "released": assertions were released (one key, all, pause, exit, wait)
    thermalCutout,     // "thermalCutout"
    lowBatteryCutout,  // "lowBatteryCutout"
    idleRelease,       // "idleRelease": the idle sweep released assertions
    lidClosed,         // "lidClosed"
    lidOpened,         // "lidOpened"
};

std::string_view rawValue(DaemonEvent event);
std::optional<DaemonEvent> daemonEventFromRawValue(std::string_view raw);

// The JSON string of an event, and strict reading of one (any other value throws
// json::DecodingError naming the key).
json::Json toJSON(DaemonEvent event);
DaemonEvent daemonEventFromJSON(const json::Json& value, std::string_view key = "event");

}  // namespace velantrix
