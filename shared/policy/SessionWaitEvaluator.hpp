#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/model/AgentWaitingPolicy.hpp"
#include "shared/model/Assertion.hpp"
#include "shared/policy/ClaudeSessionStatus.hpp"

namespace velantrix {

// Compares the hook assertions of Claude Code sessions with the sessions' status files on every
// tick and says what the daemon should do: label an assertion with what its session waits for
// and, by the waiting policy, keep the machine awake, give the session a grace period, or
// release it at once. Remembers what it parked, to give back the old expiry or to re-acquire
// the assertion when the session resumes. Changes nothing itself; one owner, one thread.
struct SessionWaitEvaluator {
    static constexpr std::string_view keyPrefix = "claude-code:";
    static constexpr std::string_view defaultLabel = "input needed";

    struct Parked {
        Assertion assertion;  // as it was when parked
        std::optional<double> originalExpiry;
        friend bool operator==(const Parked&, const Parked&) = default;
    };

    struct Config {
        AgentWaitingPolicy policy = AgentWaitingPolicy::grace;
        double graceSeconds = 600;
        friend bool operator==(const Config&, const Config&) = default;
    };

    // Set the assertion's waiting label; no label clears it.
    struct SetWaitingFor {
        std::string key;
        std::optional<std::string> label;
        friend bool operator==(const SetWaitingFor&, const SetWaitingFor&) = default;
    };
    // Set the assertion's expiry to the grace deadline.
    struct Park {
        std::string key;
        double expiresAt = 0;
        friend bool operator==(const Park&, const Park&) = default;
    };
    // Release the assertion.
    struct Release {
        std::string key;
        friend bool operator==(const Release&, const Release&) = default;
    };
    // Set the assertion's expiry back (none: no expiry).
    struct Restore {
        std::string key;
        std::optional<double> expiry;
        friend bool operator==(const Restore&, const Restore&) = default;
    };
    // Put this assertion back into the registry.
    struct Reacquire {
        Assertion assertion;
        friend bool operator==(const Reacquire&, const Reacquire&) = default;
    };
    using Action = std::variant<SetWaitingFor, Park, Release, Restore, Reacquire>;

    std::map<std::string, Parked> parked;
    std::map<std::string, std::string> waitingMarks;

    bool hasParked() const { return !parked.empty(); }

    // The actions for this tick: per assertion (in the given order) at most a mark change and a
    // park, release or restore; then the re-acquisitions of parked sessions that turned busy.
    std::vector<Action> evaluate(const std::vector<Assertion>& assertions,
                                 const std::vector<ClaudeSessionStatus>& statuses, double now,
                                 const Config& config,
                                 const std::function<bool(std::int32_t)>& isAlive);
};

}  // namespace velantrix
