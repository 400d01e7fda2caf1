#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velantrix {

// How manual-hold keys are formed, how long holds may last, the expiry ceiling of every acquire,
// and how a hook's session key becomes an assertion key.
struct ManualHold {
    ManualHold() = delete;

    static constexpr std::string_view keyPrefix = "hold:";
    // Tool name of a hold whose caller names no tool or an empty one.
    static constexpr std::string_view tool = "manual";
    // Tool name when the caller of acquire or release names none.
    static constexpr std::string_view unknownTool = "unknown";
    static constexpr double defaultDurationSeconds = 3600.0;

    // "hold:" followed by 8 lowercase hexadecimal digits, drawn at random.
    static std::string makeKey();
    // 8 lowercase hexadecimal digits: the first group of a random UUID.
    static std::string randomShortID();
    static bool isManualKey(std::string_view key);
    // The duration a hold gets: the request (default 3600 s, at least 1 s) capped at maxHours.
    // A request that is not a number counts as no request.
    static double clampedDuration(std::optional<double> requested, double maxHours);
    // The expiry an acquire gets: no expiry stays none, else at most now + maxHours. An expiry
    // that is not a number gets the ceiling.
    static std::optional<double> clampedExpiry(std::optional<double> expiresAt, double now,
                                               double maxHours);
    // The assertion key of a key given by a caller: "<tool>:<key>" unless the key is already a
    // hold key, already carries the tool, or the tool is unknown and the key is qualified.
    static std::string qualifiedKey(std::string_view tool, std::string_view key);

  private:
    static double ceilingSeconds(double maxHours);
};

// Reads human duration texts such as "90", "1.5h", "1h30m" or "2d" into seconds.
struct DurationParser {
    DurationParser() = delete;

    // Seconds, or absent when the text is not a valid duration. No upper bound.
    static std::optional<double> parse(std::string_view text);
};

}  // namespace velantrix
