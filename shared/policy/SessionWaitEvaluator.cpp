/*
 * Turns each tick's assertions and session statuses into a list of actions, and updates the
 * evaluator's own parked and waitingMarks maps along the way so that later ticks do not repeat
 * what was already asked for. Phase one walks hook assertions whose key has the session prefix:
 * waiting sessions are marked and then parked or released, and the others are restored and
 * unmarked. Phase two settles parked entries whose assertion is no longer listed. Phase three
 * drops marks for keys that are gone. Because the maps persist between calls, one evaluator has to
 * see every tick.
 */
#include "shared/policy/SessionWaitEvaluator.hpp"

#include <unordered_map>

namespace velantrix {
namespace {

// The session id of a key this evaluator follows ("claude-code:" and a non-empty rest).
std::optional<std::string_view> sessionOf(std::string_view key) {
    // The bare prefix names no session and is skipped like any other key; the prefix followed by
    // abc yields abc.
    if (!key.starts_with(SessionWaitEvaluator::keyPrefix) ||
        key.size() == SessionWaitEvaluator::keyPrefix.size())
        return std::nullopt;
    return key.substr(SessionWaitEvaluator::keyPrefix.size());
}

}  // namespace

std::vector<SessionWaitEvaluator::Action> SessionWaitEvaluator::evaluate(
    const std::vector<Assertion>& assertions, const std::vector<ClaudeSessionStatus>& statuses,
    double now, const Config& config, const std::function<bool(std::int32_t)>& isAlive) {
    std::vector<Action> actions;
    // Holds views into the caller's assertions, valid only during this call; for duplicate keys,
    // emplace keeps the first.
    std::unordered_map<std::string_view, const Assertion*> byKey;
    for (const auto& assertion : assertions)
        byKey.emplace(assertion.key, &assertion);

    const auto statusOf = [&](std::string_view session) {
        return ClaudeSessionStatus::newest(session, statuses, isAlive);
    };
    // Emits an action only when the stored label differs, so a session still waiting with the same
    // label produces nothing on later ticks.
    const auto mark = [&](const std::string& key, const std::string& label) {
        const auto it = waitingMarks.find(key);
        if (it != waitingMarks.end() && it->second == label)
            return;
        waitingMarks[key] = label;
        actions.push_back(SetWaitingFor{key, label});
    };
    // Emits a clearing action only for a key that actually carried a mark.
    const auto clear = [&](const std::string& key) {
        if (waitingMarks.erase(key) > 0)
            actions.push_back(SetWaitingFor{key, std::nullopt});
    };
    // Gives back the expiry recorded at park time and forgets the entry; a key that was never
    // parked yields nothing.
    const auto restore = [&](const std::string& key) {
        const auto it = parked.find(key);
        if (it == parked.end())
            return;
        actions.push_back(Restore{key, it->second.originalExpiry});
        parked.erase(it);
    };

    // Phase 1: every hook assertion of a Claude Code session.
    for (const auto& assertion : assertions) {
        const auto session = sessionOf(assertion.key);
        // Assertions of any other origin are left alone, even when their key has the prefix.
        if (!session || assertion.origin != AssertionOrigin::hook)
            continue;
        const std::string& key = assertion.key;
        const auto status = statusOf(*session);
        // With no status found, any park is undone and the label is removed.
        if (!status) {
            restore(key);
            clear(key);
            continue;
        }
        if (status->activity != ClaudeSessionStatus::Activity::waiting) {
            clear(key);
            restore(key);
            continue;
        }
        mark(key, status->waitingFor.value_or(std::string(defaultLabel)));
        // A key that is already parked is not parked again, so Park or Release is sent once per
        // waiting spell; under keepAwake only the label changes.
        if (parked.contains(key) || config.policy == AgentWaitingPolicy::keepAwake)
            continue;
        // The original expiry is stored before the deadline is worked out, so a later Restore can
        // give it back even after Park shortened it.
        parked[key] = Parked{assertion, assertion.expiresAt};
        if (config.policy == AgentWaitingPolicy::grace) {
            // Parking never extends a hold: with now 1000 and a grace of 600 the deadline is 1600,
            // but an assertion expiring at 1200 keeps 1200.
            double deadline = now + config.graceSeconds;
            if (assertion.expiresAt && *assertion.expiresAt < deadline)
                deadline = *assertion.expiresAt;
            actions.push_back(Park{key, deadline});
        } else {
            // Any policy other than grace or keepAwake releases at once; the entry stays in parked
            // so the assertion can be reacquired when the session turns busy.
            actions.push_back(Release{key});
        }
    }

    // Phase 2: parked sessions whose assertion is gone.
    for (auto it = parked.begin(); it != parked.end();) {
        // Keys still listed were already handled in phase one.
        if (byKey.contains(it->first)) {
            ++it;
            continue;
        }
        const auto session = sessionOf(it->first);
        const auto status = session ? statusOf(*session) : std::nullopt;
        // A vanished or idle session ends the parked spell with nothing given back.
        if (!status || status->activity == ClaudeSessionStatus::Activity::idle) {
            it = parked.erase(it);
            continue;
        }
        // Still waiting: the entry stays parked for a later tick.
        if (status->activity == ClaudeSessionStatus::Activity::waiting) {
            ++it;
            continue;
        }
        // Any other activity brings back the parked copy with its original expiry, no waiting
        // label and a fresh activity time.
        Assertion back = it->second.assertion;
        back.expiresAt = it->second.originalExpiry;
        back.waitingFor.reset();
        back.lastActivityAt = now;
        actions.push_back(Reacquire{std::move(back)});
        it = parked.erase(it);
    }

    // Phase 3: marks of keys that left the registry.
    std::erase_if(waitingMarks, [&](const auto& entry) { return !byKey.contains(entry.first); });
    return actions;
}

}  // namespace velantrix
