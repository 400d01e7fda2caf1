#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velantrix {

// The daemon's checks on the texts of a request before they reach the coordinator. Lengths count
// user-perceived characters (extended grapheme clusters). Each text also has a bound in bytes,
// checked first and before any costly work: counting characters decodes the whole text, and one
// character may carry any number of combining marks. A text of n characters needs at most 4n
// bytes unless a character is made of several code points, so the byte bounds leave ordinary
// text to the character limits.
struct CLIRequestValidator {
    static constexpr std::size_t maxKeyLength = 256;
    static constexpr std::size_t maxToolLength = 64;
    static constexpr std::size_t maxReasonLength = 1024;
    static constexpr std::size_t maxKeyBytes = 4 * maxKeyLength;
    static constexpr std::size_t maxToolBytes = 4 * maxToolLength;
    static constexpr std::size_t maxReasonBytes = 4 * maxReasonLength;
    // A program's file name is at most 255 bytes.
    static constexpr std::size_t maxProcessNameBytes = 256;
    static constexpr std::array<std::string_view, 2> reservedPrefixes = {"hold:", "sniffed:"};
    static constexpr std::string_view sniffedPrefix = "sniffed:";
    static constexpr double maxTTLSeconds = 86400;

    // Absent when key and tool are acceptable, else the message of the first failing check: the
    // key's byte bound, a blank key, the key's length, then the tool's bounds and the reserved
    // prefixes.
    static std::optional<std::string> validate(std::string_view key, std::string_view tool);
    // Absent when the tool name is within its bounds, else the message.
    static std::optional<std::string> validateTool(std::string_view tool);
    // Absent when the process name is within its bound, else the message.
    static std::optional<std::string> validateProcessName(std::string_view processName);
    // At most maxReasonBytes bytes and maxReasonLength characters, never splitting a code point
    // and never a character unless that one character alone is longer than maxReasonBytes.
    static std::optional<std::string> truncateReason(const std::optional<std::string>& reason);
    // Absent for absent, non-finite, zero or negative; at most maxTTLSeconds otherwise.
    static std::optional<double> clampTTL(std::optional<double> ttl);
};

}  // namespace velantrix
