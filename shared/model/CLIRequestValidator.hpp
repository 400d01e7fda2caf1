#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velantrix {

// The daemon's checks on an acquire request before it reaches the coordinator. Lengths count
// user-perceived characters (extended grapheme clusters).
struct CLIRequestValidator {
    static constexpr std::size_t maxKeyLength = 256;
    static constexpr std::size_t maxToolLength = 64;
    static constexpr std::size_t maxReasonLength = 1024;
    static constexpr std::array<std::string_view, 2> reservedPrefixes = {"hold:", "sniffed:"};
    static constexpr std::string_view sniffedPrefix = "sniffed:";
    static constexpr double maxTTLSeconds = 86400;

    // Absent when key and tool are acceptable, else the message of the first failing check.
    static std::optional<std::string> validate(std::string_view key, std::string_view tool);
    // Absent when the tool name is within its limit, else the message.
    static std::optional<std::string> validateTool(std::string_view tool);
    // At most maxReasonLength characters, never splitting one.
    static std::optional<std::string> truncateReason(const std::optional<std::string>& reason);
    // Absent for absent, non-finite, zero or negative; at most maxTTLSeconds otherwise.
    static std::optional<double> clampTTL(std::optional<double> ttl);
};

}  // namespace velantrix
