/*
 * Tests that the daemon ends each assertion at its own expiry time, driven by the fixture's clock
 * and scheduler through advance and settle. One timer follows the earliest expiry among the held
 * assertions and moves whenever the held expiries change: a release, a repeated acquire, a park or
 * restore, or a release-all. The timer is gone once nothing expires. An expiry already past at
 * start-up or during sleep is applied at once, and a timer that fires early by the wall clock
 * waits for the expiry instead of releasing.
 */
#include <gtest/gtest.h>

#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

class DaemonExpiry : public DaemonFixture {
  protected:
    // Gathers the held keys from a registry snapshot into a sorted set, so the checks compare what
    // is held without caring about order.
    std::set<std::string> keys() {
        std::set<std::string> result;
        for (const auto& assertion : daemon->registry().snapshot())
            result.insert(assertion.key);
        return result;
    }
};

TEST_F(DaemonExpiry, AHoldEndsWhenItsTimeComesNotAtTheNextSweep) {
    Daemon& d = start();
    // The 10 is the hold's length in seconds, as the advances below show: still held at 9.9
    // seconds, gone at exactly 10.
    const auto placed = d.placeHoldNow(std::nullopt, 10, std::nullopt, std::nullopt, false);
    ASSERT_EQ(placed.kind, HoldResult::Kind::placed);
    settle();
    ASSERT_TRUE(d.isBlocking());
    ASSERT_TRUE(d.isExpiryTimerRunning());
    // Counts the helper calls beforehand, so the check below sees that the expiry itself asked the
    // helper again.
    const auto callsBefore = helper.calls.size();

    advance(9.9);
    EXPECT_EQ(d.registry().count(), 1u);
    advance(0.1);
    EXPECT_EQ(d.registry().count(), 0u);
    EXPECT_FALSE(d.isExpiryTimerRunning());
    EXPECT_EQ(d.lastReleaseCause(), ReleaseCause::holdExpired);
    EXPECT_EQ(events().back(), "idleRelease");
    EXPECT_TRUE(state()->assertions.empty());
    EXPECT_TRUE(logged("Releasing 1 assertion(s) whose expiry has come"));
    // The helper answers through the scheduler, so settle lets that answer arrive before the
    // blocking state is read.
    settle();
    EXPECT_FALSE(d.isBlocking());
    ASSERT_GT(helper.calls.size(), callsBefore);
    EXPECT_FALSE(helper.calls.back()) << "the block is lifted at once";
}

TEST_F(DaemonExpiry, TheTimerFollowsTheEarliestExpiryAndIsGoneWhenNoneIsLeft) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:open"));
    settle();
    EXPECT_FALSE(d.isExpiryTimerRunning()) << "nothing expires: no timer";
    // Counts the timers before any expiry exists, so the next check proves that two expiring
    // assertions add only one timer.
    const auto timersWithoutExpiry = scheduler.pendingTimers();

    // The third argument is seconds until expiry: aider:soon goes after 20 seconds and codex:late
    // 40 seconds after that.
    d.acquireNow(hook("codex:late", -1, 60));
    d.acquireNow(hook("aider:soon", -1, 20));
    EXPECT_TRUE(d.isExpiryTimerRunning());
    EXPECT_EQ(scheduler.pendingTimers(), timersWithoutExpiry + 1) << "one timer for all";

    advance(20);
    EXPECT_EQ(keys(), (std::set<std::string>{"claude-code:open", "codex:late"}));
    EXPECT_TRUE(d.isExpiryTimerRunning());
    advance(40);
    EXPECT_EQ(keys(), std::set<std::string>{"claude-code:open"});
    EXPECT_FALSE(d.isExpiryTimerRunning());
    EXPECT_EQ(scheduler.pendingTimers(), timersWithoutExpiry);
}

TEST_F(DaemonExpiry, EveryChangeOfTheHeldExpiriesMovesTheTimer) {
    Daemon& d = start();
    d.acquireNow(hook("codex:a", -1, 30));
    d.acquireNow(hook("codex:b", -1, 90));
    settle();

    // Released before its time: the timer moves on to the next expiry.
    d.releaseNow("codex:a");
    advance(30);
    EXPECT_EQ(keys(), std::set<std::string>{"codex:b"});

    // A repeated acquire with a later expiry keeps the assertion past its old time.
    d.acquireNow(hook("codex:b", -1, 120));
    advance(60);
    EXPECT_EQ(keys(), std::set<std::string>{"codex:b"});
    advance(60);
    EXPECT_TRUE(keys().empty());

    // A parked session gets an expiry; restoring it takes the expiry and the timer away.
    d.acquireNow(hook("claude-code:s"));
    // Parking sets an expiry 45 seconds ahead; the restore below removes it, so the 60-second
    // advance ends nothing.
    d.applySessionWaitActions({SessionWaitEvaluator::Park{"claude-code:s", clock.now() + 45}}, {});
    EXPECT_TRUE(d.isExpiryTimerRunning());
    d.applySessionWaitActions({SessionWaitEvaluator::Restore{"claude-code:s", std::nullopt}}, {});
    EXPECT_FALSE(d.isExpiryTimerRunning());
    advance(60);
    EXPECT_EQ(keys(), std::set<std::string>{"claude-code:s"});

    // Release-all leaves no timer behind.
    d.acquireNow(hook("codex:c", -1, 30));
    ASSERT_TRUE(d.isExpiryTimerRunning());
    d.forceReleaseAll({});
    EXPECT_FALSE(d.isExpiryTimerRunning());
}

TEST_F(DaemonExpiry, ARestoredAssertionWhoseTimeHasComeEndsAtStartUp) {
    // The state file holds two manual holds: one whose expiry passed 40 seconds ago, and one that
    // expires 5 seconds from now.
    writeState(R"({"paused": false, "assertions": [)"
               R"({"key": "hold:0000aaaa", "tool": "manual", "pid": -1, "processName": "manual",)"
               R"( "acquiredAt": )" +
               std::to_string(clock.now() - 100) + R"(, "lastActivityAt": )" +
               std::to_string(clock.now() - 100) + R"(, "expiresAt": )" +
               std::to_string(clock.now() - 40) +
               R"(, "origin": "manual", "holdsDisplay": false},)"
               R"({"key": "hold:0000bbbb", "tool": "manual", "pid": -1, "processName": "manual",)"
               R"( "acquiredAt": )" +
               std::to_string(clock.now() - 100) + R"(, "lastActivityAt": )" +
               std::to_string(clock.now() - 100) + R"(, "expiresAt": )" +
               std::to_string(clock.now() + 5) +
               R"(, "origin": "manual", "holdsDisplay": false}]})");
    start();
    EXPECT_EQ(keys(), std::set<std::string>{"hold:0000bbbb"});
    advance(5);
    EXPECT_TRUE(keys().empty());
}

TEST_F(DaemonExpiry, AfterAWakeAnExpiryThatCameDuringSleepIsAppliedAtOnce) {
    Daemon& d = start();
    d.acquireNow(hook("codex:a", -1, 600));
    settle();
    // Asleep for an hour: the wall clock moved on, the main loop's timers did not.
    clock.advance(3600);
    systemSleep->send(SystemSleep::Event::hasWoken);
    settle();
    EXPECT_EQ(d.registry().count(), 0u);
}

TEST_F(DaemonExpiry, ATimerThatFiresBeforeTheWallClockSaysSoWaitsForTheExpiry) {
    Daemon& d = start();
    d.acquireNow(hook("codex:a", -1, 60));
    settle();
    // With the clock set back, the timer fires at 60 seconds while the wall clock still reads 30
    // seconds short. It must re-arm, and the last 30 seconds reach the expiry.
    clock.advance(-30);  // the wall clock was set back half a minute
    advance(60);
    EXPECT_EQ(d.registry().count(), 1u);
    EXPECT_TRUE(d.isExpiryTimerRunning());
    advance(30);
    EXPECT_EQ(d.registry().count(), 0u);
}

}  // namespace
}  // namespace velantrix::testing
