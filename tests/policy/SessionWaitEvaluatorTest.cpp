/*
 * Tests SessionWaitEvaluator through Ticks, a harness that plays the daemon. Each tick moves the
 * clock, passes the registry and the session statuses to evaluate, and applies the returned
 * actions to the registry, so the next tick sees their effect. The evaluator object lives across
 * ticks, so what it remembers (parked sessions, waitingMarks) carries from one call to the next.
 * Each test scripts a sequence of statuses and checks the actions of every tick plus that
 * remembered state.
 */
#include "shared/policy/SessionWaitEvaluator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace velantrix {

// Readable actions in failure messages.
void PrintTo(const SessionWaitEvaluator::Action& action, std::ostream* out) {
    // gtest calls this overload for Action values. The final else branch covers the one remaining
    // alternative, Reacquire, which is printed by its assertion's key.
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, SessionWaitEvaluator::SetWaitingFor>)
                *out << "setWaitingFor(" << a.key << ", " << a.label.value_or("<none>") << ")";
            else if constexpr (std::is_same_v<T, SessionWaitEvaluator::Park>)
                *out << "park(" << a.key << ", " << a.expiresAt << ")";
            else if constexpr (std::is_same_v<T, SessionWaitEvaluator::Release>)
                *out << "release(" << a.key << ")";
            else if constexpr (std::is_same_v<T, SessionWaitEvaluator::Restore>)
                *out << "restore(" << a.key << ", "
                     << (a.expiry ? std::to_string(*a.expiry) : "<none>") << ")";
            else
                *out << "reacquire(" << a.assertion.key << ")";
        },
        action);
}

namespace {

using Evaluator = SessionWaitEvaluator;
using Actions = std::vector<Evaluator::Action>;
using Activity = ClaudeSessionStatus::Activity;
using Evaluator_SetWaitingFor = Evaluator::SetWaitingFor;

// The clock starts here. Every tick adds 10 before evaluating, so the first evaluation runs at
// kStart + 10.
constexpr double kStart = 800000000;

// The assertion's time is kStart - 100, so a ttl counts from there: ttl 400 expires at kStart +
// 300. pid 4242 matches status's default pid, so these sessions count as alive unless 4242 is put
// in dead.
Assertion hook(const std::string& key, std::optional<double> ttl = std::nullopt,
               AssertionOrigin origin = AssertionOrigin::hook) {
    return Assertion::make(key, "claude-code", std::nullopt, 4242, "claude", kStart - 100, ttl,
                           origin, false);
}

// `at` is the status's timestamp. NewestLiveStatusDecides shows that the newest live one is used
// when several statuses name the same session.
ClaudeSessionStatus status(const std::string& session, Activity activity,
                           std::optional<std::string> waitingFor = std::nullopt,
                           std::int32_t pid = 4242, std::optional<double> at = std::nullopt) {
    return {pid, session, activity, std::move(waitingFor), at};
}

// A nullopt text is the action that clears a label.
Evaluator::Action label(const std::string& key, std::optional<std::string> text) {
    return Evaluator::SetWaitingFor{key, std::move(text)};
}

// The daemon's side of a scripted sequence: a registry the actions are applied to, a clock
// that moves 10 s per tick, and the processes that are alive.
struct Ticks {
    // Kept across ticks, so parked sessions and marks from earlier ticks shape later actions.
    Evaluator evaluator;
    // Left at its defaults, a waiting session is parked for 600 s, as the grace tests expect.
    Evaluator::Config config;
    std::vector<Assertion> registry;
    // Every pid not listed here is reported alive by the callback passed to evaluate.
    std::set<std::int32_t> dead;
    double now = kStart;

    // The clock moves before evaluate runs, so tick n evaluates at kStart + 10n. The actions are
    // applied in the order returned.
    Actions tick(const std::vector<ClaudeSessionStatus>& statuses) {
        now += 10;
        auto actions = evaluator.evaluate(registry, statuses, now, config,
                                          [&](std::int32_t pid) { return !dead.contains(pid); });
        for (const auto& action : actions)
            apply(action);
        return actions;
    }

    // Returns nullptr when no assertion has the key. apply uses the result unchecked, so
    // SetWaitingFor, Park and Restore must name keys that are still in the registry.
    Assertion* find(const std::string& key) {
        const auto it = std::find_if(registry.begin(), registry.end(),
                                     [&](const Assertion& a) { return a.key == key; });
        return it == registry.end() ? nullptr : &*it;
    }

    void apply(const Evaluator::Action& action) {
        if (const auto* a = std::get_if<Evaluator::SetWaitingFor>(&action)) {
            find(a->key)->waitingFor = a->label;
        } else if (const auto* a = std::get_if<Evaluator::Park>(&action)) {
            find(a->key)->expiresAt = a->expiresAt;
        } else if (const auto* a = std::get_if<Evaluator::Release>(&action)) {
            // Removes every assertion with the key. The evaluator must remember it in order to
            // reacquire it.
            std::erase_if(registry, [&](const Assertion& x) { return x.key == a->key; });
        } else if (const auto* a = std::get_if<Evaluator::Restore>(&action)) {
            find(a->key)->expiresAt = a->expiry;
        } else if (const auto* a = std::get_if<Evaluator::Reacquire>(&action)) {
            // Appended, so a reacquired assertion ends up last in the registry.
            registry.push_back(a->assertion);
        }
    }
};

// Only hook-origin assertions whose key is exactly "claude-code:" plus a non-empty session are
// followed. Manual and sniffed origins, an empty session, another prefix or a different case all
// produce nothing, even under sleep.
TEST(SessionWaitEvaluator, FollowsOnlyHookAssertionsOfClaudeSessions) {
    Ticks t;
    t.config.policy = AgentWaitingPolicy::sleep;
    t.registry = {hook("claude-code:abc", std::nullopt, AssertionOrigin::manual),
                  hook("claude-code:abc2", std::nullopt, AssertionOrigin::sniffed),
                  hook("claude-code:"), hook("codex:abc"), hook("Claude-Code:abc")};
    const std::vector<ClaudeSessionStatus> waiting{
        status("abc", Activity::waiting), status("abc2", Activity::waiting),
        status("", Activity::waiting), status("codex:abc", Activity::waiting)};
    EXPECT_EQ(t.tick(waiting), Actions{});
    EXPECT_FALSE(t.evaluator.hasParked());
    EXPECT_TRUE(t.evaluator.waitingMarks.empty());
}

// Under keepAwake a wait without its own text is labelled "input needed". A repeated label emits
// nothing, busy clears the label once, and no expiry is ever touched.
TEST(SessionWaitEvaluator, KeepAwakeOnlyLabelsAndLabelsOnlyOnChange) {
    Ticks t;
    t.config.policy = AgentWaitingPolicy::keepAwake;
    t.registry = {hook("claude-code:s")};
    EXPECT_EQ(t.tick({status("s", Activity::waiting)}),
              (Actions{label("claude-code:s", "input needed")}));
    EXPECT_EQ(t.tick({status("s", Activity::waiting)}), Actions{});
    EXPECT_EQ(t.tick({status("s", Activity::waiting, "permission")}),
              (Actions{label("claude-code:s", "permission")}));
    EXPECT_EQ(t.tick({status("s", Activity::waiting, "permission")}), Actions{});
    EXPECT_EQ(t.tick({status("s", Activity::busy)}),
              (Actions{label("claude-code:s", std::nullopt)}));
    EXPECT_EQ(t.tick({status("s", Activity::busy)}), Actions{});
    EXPECT_FALSE(t.evaluator.hasParked());
    EXPECT_FALSE(t.registry[0].expiresAt.has_value());
}

// The first waiting tick runs at kStart + 10, so Park sets kStart + 610. When busy ends the wait,
// the label is cleared and Restore puts back the original expiry (none), leaving the assertion
// equal to a fresh hook.
TEST(SessionWaitEvaluator, GraceParksOnceAndRestoresWhenBusy) {
    Ticks t;
    t.registry = {hook("claude-code:s")};
    EXPECT_EQ(t.tick({status("s", Activity::waiting)}),
              (Actions{label("claude-code:s", "input needed"),
                       Evaluator::Park{"claude-code:s", kStart + 10 + 600}}));
    EXPECT_TRUE(t.evaluator.hasParked());
    EXPECT_EQ(t.tick({status("s", Activity::waiting)}), Actions{});
    EXPECT_EQ(t.tick({status("s", Activity::waiting, "plan approval")}),
              (Actions{label("claude-code:s", "plan approval")}));  // parked once per wait
    EXPECT_EQ(t.tick({status("s", Activity::busy)}),
              (Actions{label("claude-code:s", std::nullopt),
                       Evaluator::Restore{"claude-code:s", std::nullopt}}));
    EXPECT_FALSE(t.evaluator.hasParked());
    EXPECT_EQ(t.registry[0], hook("claude-code:s"));
    // The next wait parks again from that tick.
    EXPECT_EQ(t.tick({status("s", Activity::waiting)}),
              (Actions{label("claude-code:s", "input needed"),
                       Evaluator::Park{"claude-code:s", kStart + 50 + 600}}));
}

// The assertion's own expiry, kStart + 300, comes before now + 600 = kStart + 610, so Park keeps
// the earlier one. Idle, like busy, ends the wait.
TEST(SessionWaitEvaluator, GraceNeverExtendsAnEarlierExpiry) {
    Ticks t;
    t.registry = {hook("claude-code:s", 100 + 300)};  // expires 5 minutes from the start
    EXPECT_EQ(t.tick({status("s", Activity::waiting)}),
              (Actions{label("claude-code:s", "input needed"),
                       Evaluator::Park{"claude-code:s", kStart + 300}}));
    EXPECT_EQ(t.tick({status("s", Activity::idle)}),
              (Actions{label("claude-code:s", std::nullopt),
                       Evaluator::Restore{"claude-code:s", kStart + 300}}));
}

// Under sleep a waiting session is labelled and then released outright. It stays parked while the
// wait lasts and is reacquired only once the session is busy again.
TEST(SessionWaitEvaluator, SleepReleasesAndReacquiresWhenTheSessionResumes) {
    Ticks t;
    t.config.policy = AgentWaitingPolicy::sleep;
    const auto original = hook("claude-code:s", 3600);
    t.registry = {original};
    EXPECT_EQ(t.tick({status("s", Activity::waiting, "question")}),
              (Actions{label("claude-code:s", "question"), Evaluator::Release{"claude-code:s"}}));
    EXPECT_TRUE(t.registry.empty());
    EXPECT_EQ(t.tick({status("s", Activity::waiting, "question")}), Actions{});
    EXPECT_TRUE(t.evaluator.hasParked());
    EXPECT_TRUE(t.evaluator.waitingMarks.empty());  // the key has left the registry

    auto back = original;
    // Reacquire returns the original assertion with only lastActivityAt changed, set to the third
    // tick's time.
    back.lastActivityAt = kStart + 30;
    EXPECT_EQ(t.tick({status("s", Activity::busy)}), (Actions{Evaluator::Reacquire{back}}));
    EXPECT_FALSE(t.evaluator.hasParked());
    EXPECT_EQ(t.registry, std::vector<Assertion>{back});
    EXPECT_EQ(t.tick({status("s", Activity::busy)}), Actions{});
}

// Each of these follow-ups to a released wait (idle, no status at all, or busy from the dead pid
// 9) drops the parked entry without any action. A later busy status therefore brings nothing back.
TEST(SessionWaitEvaluator, ParkedSessionsWhoseAssertionIsGoneAreDroppedWhenIdleOrSilent) {
    for (const auto& later : std::vector<std::vector<ClaudeSessionStatus>>{
             {status("s", Activity::idle)},
             {},
             {status("s", Activity::busy, std::nullopt, 9)},  // its process is dead
         }) {
        Ticks t;
        t.dead = {9};
        t.config.policy = AgentWaitingPolicy::sleep;
        t.registry = {hook("claude-code:s")};
        t.tick({status("s", Activity::waiting)});
        EXPECT_EQ(t.tick(later), Actions{});
        EXPECT_FALSE(t.evaluator.hasParked());
        EXPECT_EQ(t.tick({status("s", Activity::busy)}), Actions{});  // nothing to bring back
    }
}

// The parked assertion still exists here, so a lost status restores its expiry, kStart - 100 +
// 7200. In this case Restore comes before the label is cleared, the reverse of the busy case.
TEST(SessionWaitEvaluator, LostStatusWhileParkedRestoresThenClears) {
    Ticks t;
    t.registry = {hook("claude-code:s", 7200)};
    t.tick({status("s", Activity::waiting)});
    EXPECT_EQ(t.tick({}), (Actions{Evaluator::Restore{"claude-code:s", kStart - 100 + 7200},
                                   label("claude-code:s", std::nullopt)}));
    EXPECT_FALSE(t.evaluator.hasParked());
    // The same when the file stays but its process died.
    t.tick({status("s", Activity::waiting)});
    t.dead = {4242};
    EXPECT_EQ(t.tick({status("s", Activity::waiting)}),
              (Actions{Evaluator::Restore{"claude-code:s", kStart - 100 + 7200},
                       label("claude-code:s", std::nullopt)}));
}

// In the first tick the dead pid 1 is ignored, so the busy status at 200 is newest and nothing
// changes. In the second, the waiting status at 200 beats the busy one at 100, whatever their
// order in the list.
TEST(SessionWaitEvaluator, NewestLiveStatusDecides) {
    Ticks t;
    t.config.policy = AgentWaitingPolicy::keepAwake;
    t.dead = {1};
    t.registry = {hook("claude-code:s")};
    EXPECT_EQ(t.tick({status("s", Activity::waiting, "old", 2, 100),
                      status("s", Activity::busy, std::nullopt, 3, 200),
                      status("s", Activity::waiting, "dead", 1, 300)}),
              Actions{});
    EXPECT_EQ(t.tick({status("s", Activity::busy, std::nullopt, 3, 100),
                      status("s", Activity::waiting, "new", 2, 200)}),
              (Actions{label("claude-code:s", "new")}));
}

// The second tick runs at kStart + 20, so both parks land at kStart + 620. Actions come out
// grouped by assertion in registry order (b before a, whatever the status order), and
// reacquisitions follow them. The switch to grace does not stop the earlier release from being
// reacquired.
TEST(SessionWaitEvaluator, ActionsFollowTheAssertionOrderThenReacquisitions) {
    Ticks t;
    t.config.policy = AgentWaitingPolicy::sleep;
    t.registry = {hook("claude-code:gone")};
    t.tick({status("gone", Activity::waiting)});  // released and parked
    t.config.policy = AgentWaitingPolicy::grace;
    t.registry = {hook("claude-code:b"), hook("claude-code:a")};
    const auto actions = t.tick({status("gone", Activity::busy), status("a", Activity::waiting),
                                 status("b", Activity::waiting, "x")});
    auto back = hook("claude-code:gone");
    back.lastActivityAt = kStart + 20;
    EXPECT_EQ(
        actions,
        (Actions{label("claude-code:b", "x"), Evaluator::Park{"claude-code:b", kStart + 620},
                 label("claude-code:a", "input needed"),
                 Evaluator::Park{"claude-code:a", kStart + 620}, Evaluator::Reacquire{back}}));
}

// Once its key leaves the registry, the evaluator forgets the key's mark. The same key acquired
// again counts as a new wait and is labelled anew.
TEST(SessionWaitEvaluator, MarksOfKeysThatLeftTheRegistryAreForgotten) {
    Ticks t;
    t.config.policy = AgentWaitingPolicy::keepAwake;
    t.registry = {hook("claude-code:s")};
    t.tick({status("s", Activity::waiting)});
    t.registry.clear();
    EXPECT_EQ(t.tick({status("s", Activity::waiting)}), Actions{});
    EXPECT_TRUE(t.evaluator.waitingMarks.empty());
    t.registry = {hook("claude-code:s")};  // acquired again: labelled again
    EXPECT_EQ(t.tick({status("s", Activity::waiting)}),
              (Actions{label("claude-code:s", "input needed")}));
}

}  // namespace
}  // namespace velantrix
