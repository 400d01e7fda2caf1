#include <gtest/gtest.h>

#include "platform/testing/ManualBackgroundWork.hpp"
#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

class DaemonCutout : public DaemonFixture {};

TEST_F(DaemonCutout, AHotClosedMachineReleasesEverythingAndLatches) {
    Daemon& d = start();
    for (const char* key : {"claude-code:a", "codex:b", "aider:c"})
        d.acquireNow(hook(key));
    settle();
    moveLid(true);
    const auto broadcasts = app->statuses.size();
    setTemperature(90);
    advance(15);  // the thermal monitor's next poll

    EXPECT_EQ(loggedCount("Thermal cutout triggered — releasing all assertions"), 1u);
    EXPECT_TRUE(d.thermalCutoutWhileClosed());
    EXPECT_FALSE(d.lowBatteryCutoutWhileClosed());
    EXPECT_EQ(d.cutoutLatch().active, std::set<CutoutLatch::Cause>{CutoutLatch::Cause::thermal});
    EXPECT_TRUE(d.isLatchRecheckTimerRunning());
    EXPECT_EQ(d.registry().count(), 0u);
    EXPECT_EQ(events().back(), "thermalCutout");
    EXPECT_TRUE(state()->assertions.empty());
    EXPECT_GT(app->statuses.size(), broadcasts);
    EXPECT_EQ(d.lastReleaseCause(), ReleaseCause::safetyCutout);
    const auto refused = d.acquireNow(hook("claude-code:a"));
    EXPECT_EQ(refused.kind, AcquireResult::Kind::cutoutLatched);
    EXPECT_EQ(refused.message, *d.cutoutLatch().blockedMessage());
}

TEST_F(DaemonCutout, TheThermalLatchClearsOnlyAfterACoolDownBelowTheHysteresis) {
    Daemon& d = start();
    moveLid(true);
    d.acquireNow(hook("claude-code:a"));
    settle();
    setTemperature(90);
    advance(15);
    ASSERT_TRUE(d.cutoutLatch().isLatched());

    struct Step {
        double celsius;
        double seconds;
        bool latched;
    };
    const Step steps[] = {
        {76, 60, true},   // above 80 - 5: no cool-down
        {75, 60, true},   // cool from this recheck on
        {74, 540, true},  // 9 minutes of the 10
        {74, 60, false},  // 10 minutes cool: cleared
    };
    for (const auto& step : steps) {
        setTemperature(step.celsius);
        advance(step.seconds);
        EXPECT_EQ(d.cutoutLatch().isLatched(), step.latched) << step.celsius;
        // A recheck that clears nothing leaves the timer running and logs nothing.
        EXPECT_EQ(d.isLatchRecheckTimerRunning(), step.latched) << step.celsius;
        EXPECT_EQ(loggedCount("Cutout latch cleared"), step.latched ? 0u : 1u) << step.celsius;
    }
    EXPECT_EQ(loggedCount("Cutout latch cleared: thermal"), 1u);
    EXPECT_FALSE(d.isLatchRecheckTimerRunning());
    EXPECT_EQ(d.acquireNow(hook("claude-code:a")), AcquireResult::accepted());
}

// While the thermal cause is latched, a temperature read that never returns stops the cool-down,
// as a missing reading does: the rechecks that battery readings make meanwhile do not clear the
// latch on the last cool reading. Once a reading comes back the cool-down runs again, and battery
// readings between the rechecks' readings leave it running.
TEST_F(DaemonCutout, AWedgedTemperatureSensorStopsTheCoolDown) {
    auto work = std::make_shared<ManualBackgroundWork>();
    backgroundWork = work;
    const auto run = [&](double seconds) { work->runWith(scheduler, seconds); };
    Daemon& d = start();
    run(0);
    moveLid(true);
    run(0);
    d.acquireNow(hook("claude-code:a"));
    setTemperature(90);
    run(ThermalMonitor::pollInterval);
    ASSERT_TRUE(d.cutoutLatch().isLatched());
    setTemperature(74);
    run(Daemon::latchRecheckInterval);
    ASSERT_TRUE(d.cutoutLatch().thermalCoolSince);

    advance(Daemon::latchRecheckInterval);  // the recheck's read does not return
    ASSERT_EQ(work->pending(), 1u);
    auto stuck = work->take();
    advance(Daemon::latchRecheckInterval);  // stalled; this recheck reads behind it, in vain
    ASSERT_EQ(work->pending(), 1u);
    auto retry = work->take();
    EXPECT_FALSE(d.cutoutLatch().thermalCoolSince) << "the stall stops the cool-down";
    for (int i = 0; i < 12; ++i) {
        advance(Daemon::latchRecheckInterval);
        setBattery(40, true);  // every battery reading rechecks the latch
        run(0);
    }
    EXPECT_TRUE(d.cutoutLatch().isLatched());
    EXPECT_FALSE(logged("Cutout latch cleared"));

    retry();
    settle();
    ASSERT_TRUE(d.cutoutLatch().thermalCoolSince) << "a reading came back: cool again";
    for (int i = 0; i < 11; ++i) {  // ten minutes and a bit
        run(40);
        setBattery(41 + i, true);
        run(Daemon::latchRecheckInterval - 40);
    }
    EXPECT_FALSE(d.cutoutLatch().isLatched());
    EXPECT_EQ(loggedCount("Cutout latch cleared: thermal"), 1u);
}

TEST_F(DaemonCutout, ALowBatteryLatchRunsNoTimerAndClearsOnACharge) {
    Daemon& d = start();
    setBattery(22, true);
    d.acquireNow(hook("claude-code:a"));
    settle();
    moveLid(true);
    setBattery(19, true);  // the monitor trips the cutout
    EXPECT_EQ(loggedCount("Low-battery cutout triggered — releasing all assertions"), 1u);
    EXPECT_TRUE(d.lowBatteryCutoutWhileClosed());
    EXPECT_EQ(events().back(), "lowBatteryCutout");
    EXPECT_FALSE(d.isLatchRecheckTimerRunning());

    const auto broadcasts = app->statuses.size();
    setBattery(24, true);  // below the threshold plus 5
    EXPECT_TRUE(d.cutoutLatch().isLatched());
    EXPECT_FALSE(logged("Cutout latch cleared"));
    setBattery(25, true);
    EXPECT_FALSE(d.cutoutLatch().isLatched());
    EXPECT_EQ(loggedCount("Cutout latch cleared: lowBattery"), 1u);
    EXPECT_EQ(app->statuses.size(), broadcasts + 1);
}

TEST_F(DaemonCutout, OpeningTheLidClearsBothCausesInOneRecheck) {
    Daemon& d = start();
    moveLid(true);
    setBattery(22, true);
    d.handleThermalCutout();
    d.handleLowBatteryCutout();
    settle();
    ASSERT_EQ(d.cutoutLatch().active.size(), 2u);
    moveLid(false);
    EXPECT_FALSE(d.cutoutLatch().isLatched());
    EXPECT_EQ(loggedCount("Cutout latch cleared: "), 1u);
    EXPECT_TRUE(logged("Cutout latch cleared: thermal,lowBattery") ||
                logged("Cutout latch cleared: lowBattery,thermal"));
    EXPECT_FALSE(d.isLatchRecheckTimerRunning());
}

TEST_F(DaemonCutout, ACutoutWithoutAwayTrackingSetsNoWhileClosedFlag) {
    Daemon& d = start();
    moveLid(true);  // nothing held: no tracking
    setBattery(22, true);
    d.handleThermalCutout();
    d.handleLowBatteryCutout();
    settle();
    EXPECT_FALSE(d.thermalCutoutWhileClosed());
    EXPECT_FALSE(d.lowBatteryCutoutWhileClosed());
}

}  // namespace
}  // namespace velantrix::testing
