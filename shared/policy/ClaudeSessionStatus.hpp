#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velantrix {

// One of Claude Code's session status files (~/.claude/sessions/<digits>.json): whether the
// session is busy, idle or waiting for the user. The files belong to Claude Code and are only
// ever read.
struct ClaudeSessionStatus {
    enum class Activity { busy, idle, waiting };

    std::int32_t pid = 0;
    std::string sessionID;
    Activity activity = Activity::busy;
    std::optional<std::string> waitingFor;
    // Seconds since 2001-01-01 00:00:00 UTC.
    std::optional<double> statusUpdatedAt;

    friend bool operator==(const ClaudeSessionStatus&, const ClaudeSessionStatus&) = default;

    // The home folder followed by ".claude/sessions".
    static std::string sessionsDirectory();
    // Numeric characters followed by ".json".
    static bool isSessionFileName(std::string_view name);
    // The status in a file's bytes, or absent when any rule of the format is broken.
    static std::optional<ClaudeSessionStatus> parse(std::string_view bytes);
    // The newest status of the session whose process passes the test: the latest time wins,
    // among equal times the first in the list, and a missing time loses against any time.
    static std::optional<ClaudeSessionStatus> newest(
        std::string_view sessionID, const std::vector<ClaudeSessionStatus>& statuses,
        const std::function<bool(std::int32_t)>& where);
};

// "busy", "idle" or "waiting".
std::string_view rawValue(ClaudeSessionStatus::Activity activity);
std::optional<ClaudeSessionStatus::Activity> activityFromRawValue(std::string_view rawValue);

}  // namespace velantrix
