#pragma once

// Conventions of the JSON records in shared/model (follow them in every new record):
// - A record is a plain struct with public fields named as their JSON keys.
// - `json::Json toJSON() const` gives its JSON value; optional fields that are absent are left
//   out, empty arrays and strings are written. Times are numbers of seconds since 2001-01-01
//   00:00:00 UTC held as double. A number that is not finite throws json::EncodingError.
// - `static T fromJSON(const json::Json&)` decodes strictly and throws json::DecodingError:
//   a missing or null required key, a wrong JSON type, an integer out of range or an unknown
//   enumeration raw value fails the whole record. Null counts as absent for optional keys,
//   and unknown keys are ignored.
// - Records that travel as text also offer `std::string encode() const` and
//   `static T decode(std::string_view)`.
// - Enumerations are `enum class` with two free functions: `std::string_view rawValue(E)` and
//   `std::optional<E> <lowerCamelName>FromRawValue(std::string_view)` (case-sensitive, through
//   caseWithRawValue of RawValue.hpp); records read them with json::toEnum, json::requiredEnum
//   or json::optionalEnum, which refuse any other text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/model/Json.hpp"

namespace velantrix {

// What made a keep-awake claim.
enum class AssertionOrigin {
    hook,     // "hook": every acquire over the command socket; also the default when reading
    manual,   // "manual": a hold placed by the daemon for the app or the command socket
    sniffed,  // "sniffed": an agent found by process sniffing
};

std::string_view rawValue(AssertionOrigin origin);
std::optional<AssertionOrigin> assertionOriginFromRawValue(std::string_view raw);

// One claim that the machine must stay awake. Keys are not checked here; their forms are
// "<tool>:<session>", "hold:<8 lowercase hex digits>", "sniffed:<tool>:<pid>", and a key whose
// part after the first ":" starts with "bg-" is a background-shell hold.
struct Assertion {
    std::string key;
    std::string tool;
    std::optional<std::string> reason;
    std::int32_t pid = -1;  // below 1: no process known
    std::string processName;
    double acquiredAt = 0;
    double lastActivityAt = 0;        // changes while held
    std::optional<double> expiresAt;  // changes while held; absent: never expires by time
    AssertionOrigin origin = AssertionOrigin::hook;
    bool holdsDisplay = false;              // changes while held
    std::optional<std::string> waitingFor;  // changes while held
    // When the process of pid started, as the process table counts it (clock ticks since boot),
    // read when the claim was made: tells that process from a later one given the same pid.
    // Absent without a pid, when it could not be read, and in files of older versions.
    std::optional<std::uint64_t> processStartTime;

    // A new claim: lastActivityAt = acquiredAt, expiresAt = acquiredAt + ttl when a time to live
    // is given, no waiting mark. The time to live is not checked; callers bound it.
    static Assertion make(std::string key, std::string tool, std::optional<std::string> reason,
                          std::int32_t pid, std::string processName, double acquiredAt,
                          std::optional<double> ttlSeconds, AssertionOrigin origin,
                          bool holdsDisplay);

    const std::string& id() const { return key; }
    // now - acquiredAt (negative when acquiredAt lies ahead).
    double age(double now) const { return now - acquiredAt; }
    // expiresAt - now, absent without expiry; negative once expired.
    std::optional<double> remaining(double now) const;
    // Its expiry has come by now.
    bool hasExpired(double now) const { return expiresAt && *expiresAt <= now; }

    json::Json toJSON() const;
    static Assertion fromJSON(const json::Json& value);

    bool operator==(const Assertion&) const = default;
};

}  // namespace velantrix

template <>
struct std::hash<velantrix::Assertion> {
    std::size_t operator()(const velantrix::Assertion& assertion) const noexcept;
};
