#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/model/Json.hpp"

namespace velantrix {

// The daemon's one answer to a command-socket request.
struct CLIResponse {
    bool ok = false;                             // "ok"
    std::optional<std::string> error;            // "error"
    std::optional<bool> blocking;                // "blockingState"
    std::optional<std::int64_t> assertionCount;  // "assertionCount"
    std::optional<std::string> statusJSON;       // "statusJSON": raw bytes, Base64 on the wire
    std::optional<std::string> warning;          // "warning"
    std::optional<std::string> holdKey;          // "holdKey"
    std::optional<double> appliedTTLSeconds;     // "appliedTTLSeconds"
    std::optional<std::int64_t> releasedCount;   // "releasedCount"
    std::optional<bool> displayApplied;          // "displayApplied"
    // An acquire or hold answered while the sleep block is not in place: what the user must know.
    // Tools that predate it ignore it.
    std::optional<std::string> sleepBlockWarning;  // "sleepBlockWarning"
    // An acquire or hold that wants the display kept on, answered while the login manager
    // refuses the lock that keeps it on: what the user must know. Tools that predate it ignore
    // it.
    std::optional<std::string> displayHoldWarning;  // "displayHoldWarning"
    // A release-all answered while another user's Velantrix keeps the computer awake: true, else
    // absent.
    std::optional<bool> anotherUserKeepsAwake;  // "anotherUserKeepsAwake"

    // The JSON object; absent fields are left out. Throws json::EncodingError when
    // appliedTTLSeconds is not finite.
    json::Json toJSON() const;
    // Compact JSON text with "/" written as "\/".
    std::string encode() const;

    // Strict decoding: "ok" is required; null counts as absent; a value of the wrong type (or
    // statusJSON that is not Base64) fails the whole response. Throws json::DecodingError.
    static CLIResponse fromJSON(const json::Json& value);
    static CLIResponse decode(std::string_view body);

    bool operator==(const CLIResponse&) const = default;
};

}  // namespace velantrix
