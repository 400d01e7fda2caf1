#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/model/Json.hpp"

namespace velantrix {

// One request from the command-line tool to the daemon over the command socket.
struct CLIRequest {
    enum class Op { acquire, release, status, ping, hold, releaseAll };

    Op op = Op::ping;
    std::optional<std::string> key;          // "key": assertion key (acquire, release)
    std::optional<std::string> tool;         // "tool": agent or tool name
    std::optional<std::string> reason;       // "reason"
    std::optional<std::int32_t> pid;         // "pid"
    std::optional<std::string> processName;  // "processName"
    std::optional<double> ttlSeconds;        // "ttl": requested lifetime in seconds
    std::optional<bool> display;             // "display": also keep the display awake

    static std::string_view rawValue(Op op);
    static std::optional<Op> opFromRawValue(std::string_view raw);

    // The JSON object; absent fields are left out. Throws json::EncodingError when ttlSeconds
    // is not finite (JSON has no form for it).
    json::Json toJSON() const;
    // Compact JSON text with "/" written as "\/".
    std::string encode() const;

    // Strict decoding: "op" is required and must be one of the six raw values; null counts as
    // absent; a value of the wrong type fails the whole request. Throws json::DecodingError.
    static CLIRequest fromJSON(const json::Json& value);
    static CLIRequest decode(std::string_view body);

    bool operator==(const CLIRequest&) const = default;
};

}  // namespace velantrix
