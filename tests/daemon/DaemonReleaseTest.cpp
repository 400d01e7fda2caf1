/*
 * Drives a started daemon through single releases, release-all and pause/resume, and checks what
 * each one records. The checks cover the last release cause, the pids kept from sniffing, the
 * events, the stored state, the broadcasts to the app and the helper's calls. Each test calls
 * start() before anything else. It then uses settle() to let queued work, such as the helper's
 * answer, run before it checks.
 */
#include <gtest/gtest.h>

#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

class DaemonRelease : public DaemonFixture {};

TEST_F(DaemonRelease, ReleasingASniffedKeySuppressesItsProcess) {
    Daemon& d = start();
    // Builds a hook assertion for the key and marks its origin as sniffed, so every held case is
    // held the way a sweep would hold it.
    const auto sniffed = [&](const std::string& key) {
        Assertion assertion = hook(key);
        assertion.origin = AssertionOrigin::sniffed;
        return assertion;
    };
    struct Case {
        const char* key;
        bool held;
        bool result;
        std::set<std::int32_t> suppressed;
    };
    // The cases run in order on one daemon, so each expected suppressed set carries the earlier
    // ones. The key codex:abc has no numeric pid and adds nothing. The unheld cursor key releases
    // nothing and returns false. The doubled colons of sniffed::aider::9 still give pid 9.
    // claude-code:5 lacks the sniffed: prefix and adds nothing, even though its origin is sniffed.
    const Case cases[] = {
        {"sniffed:claude-code:4242", true, true, {4242}},
        {"sniffed:codex:abc", true, true, {4242}},
        {"sniffed:cursor:7001", false, false, {4242}},
        {"sniffed::aider::9", true, true, {4242, 9}},
        {"claude-code:5", true, true, {4242, 9}},
    };
    for (const auto& c : cases) {
        if (c.held) {
            ASSERT_EQ(d.acquireNow(sniffed(c.key)), AcquireResult::accepted());
        }
        EXPECT_EQ(d.releaseNow(c.key), c.result) << c.key;
        EXPECT_EQ(d.sniffSuppressedPids(), c.suppressed) << c.key;
        // Every release leaves workComplete as the last cause, even the release of a key that was
        // not held.
        EXPECT_EQ(d.lastReleaseCause(), ReleaseCause::workComplete) << c.key;
    }
    EXPECT_TRUE(logged("release key='sniffed:claude-code:4242' existed=true -> 0 active"));
}

TEST_F(DaemonRelease, AnUnknownKeyStillRecordsWorkCompleteAndWritesNothing) {
    Daemon& d = start();
    // A release-all sets the cause to userAction first, so that the later switch to workComplete
    // can be seen.
    d.forceReleaseAll({});
    settle();
    ASSERT_EQ(d.lastReleaseCause(), ReleaseCause::userAction);
    const auto eventsBefore = events();
    const auto broadcastsBefore = app->statuses.size();
    EXPECT_FALSE(d.releaseNow("claude-code:nobody"));
    EXPECT_EQ(d.lastReleaseCause(), ReleaseCause::workComplete);
    EXPECT_EQ(events(), eventsBefore);
    EXPECT_EQ(app->statuses.size(), broadcastsBefore);
}

TEST_F(DaemonRelease, ReleaseAllOnAnEmptyRegistryStillRecordsAndTellsTheHelper) {
    Daemon& d = start();
    helper.calls.clear();
    bool done = false;
    // The callback runs only after the helper answers, and settle() lets that answer arrive.
    d.forceReleaseAll([&] { done = true; });
    EXPECT_FALSE(done);  // waits for the helper's answer
    settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(events(), std::vector<std::string>{"released"});
    ASSERT_TRUE(state());
    EXPECT_TRUE(state()->assertions.empty());
    EXPECT_EQ(app->statuses.size(), 1u);
    // The helper is told false (no block) even though nothing was held.
    EXPECT_EQ(helper.calls, std::vector<bool>{false});
    EXPECT_EQ(d.lastReleaseCause(), ReleaseCause::userAction);
}

TEST_F(DaemonRelease, PauseAndResumeFollowTheirTable) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a", 100));
    d.acquireNow(hook("codex:b"));
    settle();
    helper.calls.clear();
    app->statuses.clear();

    struct Step {
        bool paused;
        std::vector<std::string> events;
        std::vector<bool> helperCalls;
        std::size_t broadcasts;
        bool storedPaused;
    };
    // The steps share one daemon that starts with two assertions. Events and helper calls keep
    // accumulating from step to step. The broadcast count starts from the clear made just before
    // the steps.
    const Step steps[] = {
        // Pausing releases everything: one event, the state, a broadcast, the helper directly
        // (and once more from the observer).
        {true, {"acquired", "acquired", "released"}, {false, false}, 1, true},
        // Pausing again changes nothing.
        {true, {"acquired", "acquired", "released"}, {false, false}, 1, true},
        // Resuming writes and broadcasts but records no event and leaves the helper alone.
        {false, {"acquired", "acquired", "released"}, {false, false}, 2, false},
        {false, {"acquired", "acquired", "released"}, {false, false}, 2, false},
    };
    for (const auto& step : steps) {
        d.setPaused(step.paused, {});
        settle();
        EXPECT_EQ(d.isPaused(), step.paused);
        EXPECT_EQ(events(), step.events);
        EXPECT_EQ(helper.calls, step.helperCalls);
        EXPECT_EQ(app->statuses.size(), step.broadcasts);
        EXPECT_EQ(app->statuses.back().paused, step.paused);
        ASSERT_TRUE(state());
        EXPECT_EQ(state()->paused, step.storedPaused);
        EXPECT_TRUE(state()->assertions.empty());
    }
    // Repeating a pause or a resume logs it only once.
    EXPECT_EQ(loggedCount("Paused — releasing all assertions"), 1u);
    EXPECT_EQ(loggedCount("Resumed — agents can keep the computer awake again"), 1u);
    // Nothing released by the pause comes back.
    EXPECT_EQ(d.registry().count(), 0u);
    // Once paused, the daemon counts no assertions, and after the resume the same key is accepted
    // again.
    EXPECT_EQ(d.acquireNow(hook("claude-code:a", 100)), AcquireResult::accepted());
}

}  // namespace
}  // namespace velantrix::testing
