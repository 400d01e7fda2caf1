#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velantrix {

// Readers of the JSON document an agent writes to a hook's standard input. They never fail: a
// payload that is not a JSON object counts as one without the field asked for.
struct HookPayload {
    static constexpr std::string_view sessionIDKey = "session_id";
    static constexpr std::string_view agentIDKey = "agent_id";
    static constexpr std::string_view toolInputKey = "tool_input";
    static constexpr std::string_view runInBackgroundKey = "run_in_background";
    static constexpr std::string_view toolNameKey = "tool_name";
    static constexpr std::string_view monitorToolName = "Monitor";
    static constexpr std::string_view timeoutMsKey = "timeout_ms";
    static constexpr std::string_view persistentKey = "persistent";

    static constexpr double defaultMonitorSeconds = 300;
    static constexpr double maxMonitorTimeoutMs = 3'600'000;

    // How long a monitor call may run: a number of seconds, or for as long as it lives.
    struct MonitorDeadline {
        enum class Kind { seconds, persistent };
        Kind kind = Kind::persistent;
        double value = 0;  // seconds; meaningful for Kind::seconds only

        static MonitorDeadline seconds(double s) { return {Kind::seconds, s}; }
        static MonitorDeadline persistent() { return {Kind::persistent, 0}; }
        bool isPersistent() const { return kind == Kind::persistent; }

        bool operator==(const MonitorDeadline& other) const {
            return kind == other.kind && (kind == Kind::persistent || value == other.value);
        }
    };

    // The non-empty text at a top-level key of a JSON object payload; absent otherwise.
    static std::optional<std::string> string(std::string_view key, std::string_view payload);
    static std::optional<std::string> sessionID(std::string_view payload);
    static std::optional<std::string> agentID(std::string_view payload);
    // True only when "tool_input" is an object whose "run_in_background" is true (or 1).
    static bool runInBackground(std::string_view payload);
    // Absent unless "tool_name" is exactly "Monitor"; then persistent, the timeout capped at
    // one hour, or the 300 s default.
    static std::optional<MonitorDeadline> monitorDeadline(std::string_view payload);
};

}  // namespace velantrix
