/*
 * Decides from a hook payload whether a tool call gets its own expiring keep-awake hold. A monitor
 * deadline or a run-in-background flag yields a plan, built from the tool and a "bg-" session with
 * the given id, usually one from makeID. isBackgroundBashKey later recognises such keys by the
 * text after the key's first colon.
 */
#include "shared/policy/BackgroundBashHold.hpp"

#include "shared/model/HookPayload.hpp"
#include "shared/policy/ManualHold.hpp"

namespace velantrix {

std::optional<BackgroundBashHold::Plan> BackgroundBashHold::plan(std::string_view payload,
                                                                 std::string_view tool,
                                                                 std::optional<double> callerMax,
                                                                 std::string_view id) {
    // The caller's maximum replaces maxTTL entirely, so it may also be larger than 86400.
    const double cap = callerMax ? *callerMax : maxTTL;
    double ttl = 0;
    if (const auto deadline = HookPayload::monitorDeadline(payload)) {
        // A persistent monitor is held for the whole cap.
        if (deadline->isPersistent()) {
            ttl = cap;
        } else {
            // A finite deadline gets monitorSlack added and is then capped; e.g. 300 gives 360,
            // while 86380 gives 86440, cut to 86400.
            const double wanted = deadline->value + monitorSlack;
            ttl = wanted < cap ? wanted : cap;
        }
    } else if (HookPayload::runInBackground(payload)) {
        ttl = cap;
    } else {
        // With neither a monitor deadline nor a background run, no hold is planned.
        return std::nullopt;
    }
    std::string session(keyPrefix);
    session += id;
    return Plan{ManualHold::qualifiedKey(tool, session), ttl};
}

std::string BackgroundBashHold::makeID() {
    return ManualHold::randomShortID();
}

bool BackgroundBashHold::isBackgroundBashKey(std::string_view key) {
    const auto colon = key.find(':');
    // Only the first colon counts: "t:bg-1" matches, while "bg-1:x" does not, because "x" follows
    // its colon.
    return colon != std::string_view::npos && key.substr(colon + 1).starts_with(keyPrefix);
}

}  // namespace velantrix
