#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/model/Assertion.hpp"
#include "shared/model/DaemonEvent.hpp"
#include "shared/model/Json.hpp"
#include "shared/model/Uuid.hpp"

namespace velantrix {

// The status snapshot the daemon sends to the app, to `velantrix status` and to the MCP status
// tool. When reading, "paused", "awaySummaryPending", "warnings", "anotherUserKeepsAwake",
// "sleepBlockConfirmed" and "generation" default to false, false, empty, false, true (as a daemon
// that does not say it meant) and 0; "daemonBootID" is written upper-case and read in either
// case.
struct DaemonStatus {
    bool isBlocking = false;
    std::vector<Assertion> assertions;  // oldest acquiredAt first
    bool lidClosed = false;
    bool helperConnected = false;
    std::optional<double> cpuTemperatureCelsius;
    std::optional<DaemonEvent> lastEvent;  // last event-log entry of this daemon process
    std::optional<double> lastEventAt;
    bool paused = false;
    bool awaySummaryPending = false;
    std::vector<std::string> warnings;
    // Nothing of this user's is held, and another user's Velantrix keeps the computer awake.
    bool anotherUserKeepsAwake = false;
    // While blocking: the helper has put the block in place (it applied the request for it and
    // still answers). False from an acquire until the helper's answer, true when not blocking.
    bool sleepBlockConfirmed = true;
    std::uint64_t generation = 0;      // the registry's version
    std::optional<Uuid> daemonBootID;  // drawn once per daemon start

    bool anyHoldsDisplay() const;

    // How the daemon's warning begins while it wants the sleep block and the helper has not
    // confirmed it (the rest names the cause and what to do).
    static constexpr std::string_view sleepBlockNotInPlace = "The sleep block is not in place";
    // What the tool and the MCP server say while anotherUserKeepsAwake holds, in place of any
    // word that the computer may sleep (nothing more is told about that user).
    static constexpr std::string_view anotherUserKeepsAwakeText =
        "another user's Velantrix keeps the computer awake";
    // The daemon's warning while the block is wanted and not in place; absent otherwise.
    std::optional<std::string> missingBlockWarning() const;
    // Blocking is wanted and the block is in place: no warning says it is missing, and the helper
    // answers and has confirmed it.
    bool blockInPlace() const;
    // How the daemon's warning begins while an assertion wants the display kept on and the login
    // manager refused the lock that keeps it on (the rest names the cause).
    static constexpr std::string_view displayNotKeptOn = "The display is not kept on";
    // That warning; absent otherwise.
    std::optional<std::string> displayHoldWarning() const;

    json::Json toJSON() const;
    static DaemonStatus fromJSON(const json::Json& value);
    std::string encode() const;
    static DaemonStatus decode(std::string_view text);
};

}  // namespace velantrix
