#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

class DaemonBlocking : public DaemonFixture {
  protected:
    // Holds one key, replaces the executable and releases the key: the unblock that follows is
    // left waiting for the helper.
    Daemon& startUnblockingAReplacedDaemon() {
        Daemon& d = start();
        d.acquireNow(hook("claude-code:a"));
        settle();
        replaceExecutable();
        helper.mode = FakeHelper::Mode::hang;
        d.releaseNow("claude-code:a");
        settle();
        EXPECT_EQ(helper.hangingCount(), 1u);
        helper.mode = FakeHelper::Mode::answer;
        return d;
    }
};

TEST_F(DaemonBlocking, BlockingStartsAndEndsTheMonitorsTimersAndHelper) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    EXPECT_TRUE(d.isBlocking());
    EXPECT_TRUE(d.thermalMonitor().isPolling());
    EXPECT_TRUE(d.idleMonitor().isSweepScheduled());
    EXPECT_TRUE(d.sessionStatusMonitor().isBlocking());
    EXPECT_TRUE(d.batteryMonitor().isBlocking());
    EXPECT_TRUE(d.isReconcileTimerRunning());
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true}));

    // The reconcile timer re-sends the block every 20 s while blocking.
    advance(Daemon::reconcileInterval);
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, true}));

    // The last release with the lid open: no cue, the helper unblocks at once, no sleep request.
    d.releaseNow("claude-code:a");
    settle();
    EXPECT_FALSE(d.isBlocking());
    EXPECT_FALSE(d.thermalMonitor().isPolling());
    EXPECT_FALSE(d.idleMonitor().isSweepScheduled());
    EXPECT_FALSE(d.isReconcileTimerRunning());
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, true, false}));
    EXPECT_TRUE(sound->played.empty());
    EXPECT_EQ(systemSleep->sleepRequests, 0);
    advance(120);
    EXPECT_EQ(helper.calls.size(), 4u);
}

// The helper drops the wish of a daemon it has not heard from for a few reconcile periods: a
// period asked for in the environment may shorten the resend (the road tests do), never lengthen
// it past the usual one.
TEST_F(DaemonBlocking, ALongerReconcileAskedForIsNotTaken) {
    reconcileSeconds = 120;
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    ASSERT_EQ(helper.calls, (std::vector<bool>{false, true}));
    advance(Daemon::reconcileInterval);
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, true}));
}

// A reconcile that finds everything as it was says nothing above debug; a change of the
// helper's state, and the release of a key nobody holds (hooks send two), are not errors.
TEST_F(DaemonBlocking, AReconcileThatChangesNothingIsQuietInTheLog) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    EXPECT_TRUE(logged("Helper applied blocked=true"));
    const auto louderThanDebug = [&] {
        std::vector<std::string> lines;
        for (const auto& line : logs.sink().lines())
            if (line.level != LogLevel::debug)
                lines.push_back(line.category + ": " + line.message);
        return lines;
    };
    const auto before = louderThanDebug();
    for (int resend = 0; resend < 3; ++resend)
        advance(Daemon::reconcileInterval);
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, true, true, true}));
    EXPECT_EQ(louderThanDebug(), before);

    EXPECT_TRUE(d.releaseNow("claude-code:a"));
    EXPECT_FALSE(d.releaseNow("claude-code:a"));
    settle();
    for (const auto& line : logs.sink().lines()) {
        EXPECT_NE(line.level, LogLevel::error) << line.message;
        if (line.message.find("Release for unknown key 'claude-code:a'") != std::string::npos) {
            EXPECT_EQ(line.level, LogLevel::info);
        }
    }
}

TEST_F(DaemonBlocking, WithTheLidClosedTheCuePlaysBeforeTheHelperUnblocks) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    moveLid(true);
    std::vector<std::size_t> helperCallsAtPlay;
    sound->onPlay = [&] { helperCallsAtPlay.push_back(helper.calls.size()); };
    d.releaseNow("claude-code:a");
    settle();
    ASSERT_EQ(helperCallsAtPlay.size(), 1u);
    EXPECT_EQ(helperCallsAtPlay[0], 2u);  // start-up's false and the block, not yet the unblock
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(logged("pre-sleep cue (cause=workComplete) before clearing the sleep block"));
    // A release is no safety cutout: no sleep request.
    EXPECT_EQ(systemSleep->sleepRequests, 0);
}

struct CutoutSleepCase {
    const char* what;
    bool externalDisplay;
    FakeHelper::Mode helperMode;
    int sleepRequests;
    bool toldAnotherUserBlocks;
};

class DaemonCutoutSleep : public DaemonFixture,
                          public ::testing::WithParamInterface<CutoutSleepCase> {};

TEST_P(DaemonCutoutSleep, OnlyAClosedLidWithoutAnotherDisplayAndAnAppliedUnblockSleeps) {
    const auto& c = GetParam();
    if (c.externalDisplay)
        displays->attachExternal();
    Daemon& d = start();
    moveLid(true);
    d.acquireNow(hook("claude-code:a"));
    d.acquireNow(hook("codex:b"));
    settle();
    helper.mode = c.helperMode;
    d.handleThermalCutout();
    settle();
    EXPECT_EQ(systemSleep->sleepRequests, c.sleepRequests);
    EXPECT_EQ(logged("Safety cutout with the lid closed — requesting system sleep"),
              c.sleepRequests == 1);
    EXPECT_EQ(logged("Safety cutout with the lid closed — another user keeps the computer awake, "
                     "so no system sleep is requested"),
              c.toldAnotherUserBlocks);
    EXPECT_TRUE(logged("pre-sleep cue (cause=safetyCutout) before clearing the sleep block"));
    EXPECT_EQ(helper.calls.back(), false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonCutoutSleep,
    ::testing::Values(CutoutSleepCase{"builtInOnly", false, FakeHelper::Mode::answer, 1, false},
                      CutoutSleepCase{"externalDisplay", true, FakeHelper::Mode::answer, 0, false},
                      CutoutSleepCase{"unblockNotApplied", false, FakeHelper::Mode::fail, 0, false},
                      // This user's block is lifted, another user's keeps the computer awake.
                      CutoutSleepCase{"anotherUserBlocks", false,
                                      FakeHelper::Mode::anotherUserBlocks, 0, true}),
    [](const auto& info) { return std::string(info.param.what); });

// A daemon stopped past the helper's silence limit (SIGSTOP, a held-up main loop) comes back with
// its timers overdue and the exits of what ended meanwhile not read yet; a computer that wakes
// finds the expiry of a hold passed in its sleep. What ended while the daemon was away is
// released before anything is asked of the helper, so it is never asked to block for nobody:
// not by the reconcile, not by the wake, not by the helper client's own re-apply after a failed
// call.
struct ComingBackCase {
    const char* what;
    bool agent;        // an agent whose process ends while away; else a hold of 30 s
    bool helperFails;  // the block asked for before going away failed, a re-apply waits
    bool wake;         // the computer slept; else the daemon was stopped
};

class DaemonComingBack : public DaemonFixture,
                         public ::testing::WithParamInterface<ComingBackCase> {};

TEST_P(DaemonComingBack, WhatEndedWhileAwayIsReleasedBeforeTheHelperIsAsked) {
    const auto& c = GetParam();
    addProcess(4242, "sleep", "/usr/bin/sleep");
    Daemon& d = start();
    if (c.helperFails)
        helper.mode = FakeHelper::Mode::fail;
    if (c.agent)
        d.acquireNow(hook("claude-code:a", 4242));
    else
        d.placeHoldNow("build", 30, std::nullopt, std::nullopt, false);
    settle();
    ASSERT_TRUE(d.isBlocking());
    ASSERT_EQ(d.helperClient().isReapplyPending(), c.helperFails);

    // Away for 65 s, past the helper's silence limit.
    if (c.agent)
        removeProcess(4242);
    clock.advance(65);
    helper.mode = FakeHelper::Mode::answer;
    const std::size_t asked = helper.calls.size();
    if (c.wake)
        systemSleep->send(SystemSleep::Event::hasWoken);
    advance(Daemon::reconcileInterval);
    // The exit is read at last.
    exits->exit(4242);
    settle();

    const std::vector<bool> askedSince(helper.calls.begin() + static_cast<std::ptrdiff_t>(asked),
                                       helper.calls.end());
    EXPECT_EQ(askedSince, std::vector<bool>{false});
    EXPECT_EQ(d.registry().count(), 0u);
    EXPECT_FALSE(d.isBlocking());
    EXPECT_FALSE(helper.blocked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonComingBack,
    ::testing::Values(ComingBackCase{"agentEnded", true, false, false},
                      ComingBackCase{"holdRanOut", false, false, false},
                      ComingBackCase{"agentEndedAfterAFailedCall", true, true, false},
                      ComingBackCase{"holdRanOutAfterAFailedCall", false, true, false},
                      ComingBackCase{"holdRanOutInASleep", false, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DaemonBlocking, AReplacedExecutableRelaunchesOnlyWhenNothingBlocksOrIsLatched) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    replaceExecutable();
    d.acquireNow(hook("claude-code:b"));
    d.releaseNow("claude-code:a");
    settle();
    EXPECT_TRUE(exitStatuses.empty());

    d.releaseNow("claude-code:b");
    settle();
    EXPECT_EQ(exitStatuses, std::vector<int>{0});
    EXPECT_TRUE(
        logged("Daemon binary replaced by an update — exiting so systemd relaunches the "
               "new daemon"));
}

TEST_F(DaemonBlocking, ALatchedCutoutDefersTheRelaunchUntilItClears) {
    Daemon& d = start();
    // Low enough to stay latched, not low enough to trip by itself.
    moveLid(true);
    setBattery(22, true);
    d.acquireNow(hook("claude-code:a"));
    settle();
    replaceExecutable();
    d.handleLowBatteryCutout();
    settle();
    EXPECT_TRUE(exitStatuses.empty());
    EXPECT_TRUE(
        logged("Daemon binary replaced by an update — deferring relaunch until the safety "
               "cutout clears"));
    // Mains power clears the latch; the waiting relaunch goes ahead.
    setBattery(22, false);
    EXPECT_EQ(exitStatuses, std::vector<int>{0});
}

TEST_F(DaemonBlocking, AnAcquireDuringTheUnblockKeepsAReplacedDaemonRunning) {
    Daemon& d = startUnblockingAReplacedDaemon();
    d.acquireNow(hook("claude-code:b"));
    settle();
    helper.answerHanging();
    settle();
    EXPECT_TRUE(exitStatuses.empty());
    EXPECT_TRUE(logged("Daemon binary replaced by an update — deferring relaunch until idle"));
    // The queued blocking value is handled after the unblock's answer: the block goes back on.
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, false, true}));
    EXPECT_TRUE(d.isBlocking());
}

TEST_F(DaemonBlocking, AnAcquireWaitingOnTheMainLoopGoesBeforeTheRelaunchExit) {
    Daemon& d = startUnblockingAReplacedDaemon();
    // The unblock is answered, and a socket's acquire is already waiting behind that answer.
    helper.answerHanging();
    std::optional<AcquireResult> late;
    scheduler.post([&] { d.acquire(hook("codex:late"), [&](AcquireResult r) { late = r; }); });
    settle();
    EXPECT_EQ(late, AcquireResult::accepted());
    EXPECT_TRUE(exitStatuses.empty());
    EXPECT_TRUE(d.isBlocking());
    EXPECT_EQ(state()->assertions.size(), 1u);

    // Once that one is released too, the daemon leaves, once.
    d.releaseNow("codex:late");
    settle();
    EXPECT_EQ(exitStatuses, std::vector<int>{0});
}

TEST_F(DaemonBlocking, AReplacedDaemonLeavesWithItsLastStateStored) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    replaceExecutable();
    d.releaseNow("claude-code:a");
    settle();
    EXPECT_EQ(exitStatuses, std::vector<int>{0});
    EXPECT_TRUE(state()->assertions.empty());
}

TEST_F(DaemonBlocking, TheObserverTakesTheNextValueOnlyAfterTheHelperAnswered) {
    Daemon& d = start();
    helper.mode = FakeHelper::Mode::hang;
    d.acquireNow(hook("claude-code:a"));
    d.releaseNow("claude-code:a");
    settle();
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true}));
    EXPECT_TRUE(d.isBlocking());
    helper.mode = FakeHelper::Mode::answer;
    helper.answerHanging();
    settle();
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(d.isBlocking());
}

TEST_F(DaemonBlocking, AWakeResendsTheBlockAndTheDisplayState) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a", -1, std::nullopt, true));
    settle();
    EXPECT_TRUE(d.displayHold().isHeld());
    d.releaseNow("claude-code:a");
    settle();
    EXPECT_FALSE(d.displayHold().isHeld());
    helper.calls.clear();
    systemSleep->send(SystemSleep::Event::hasWoken);
    settle();
    EXPECT_EQ(helper.calls, std::vector<bool>{false});
    EXPECT_FALSE(d.displayHold().isHeld());
}

TEST_F(DaemonBlocking, AWakeWhileHeldDropsTheCpuSamplesTakenBeforeSleep) {
    addProcess(300, "codex", "/usr/bin/codex");
    Daemon& d = start();
    d.acquireNow(hook("codex:a", 300, std::nullopt, true));
    settle();
    advance(30);  // one idle sweep samples the process
    ASSERT_FALSE(d.idleMonitor().evaluator().lastCpuTime().empty());
    helper.calls.clear();
    systemSleep->send(SystemSleep::Event::hasWoken);
    settle();
    EXPECT_TRUE(d.idleMonitor().evaluator().lastCpuTime().empty());
    EXPECT_EQ(helper.calls, std::vector<bool>{true});
    EXPECT_TRUE(d.displayHold().isHeld());
}

TEST_F(DaemonBlocking, AFailingHelperIsRetriedWhileTheFilesStayConsistent) {
    Daemon& d = start();
    helper.mode = FakeHelper::Mode::fail;
    d.acquireNow(hook("claude-code:a"));
    settle();
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true}));
    EXPECT_EQ(state()->assertions.size(), 1u);
    EXPECT_EQ(events(), std::vector<std::string>{"acquired"});
    EXPECT_TRUE(d.statusNow().missingBlockWarning());
    // Re-applied after 1 s, then 2 s.
    advance(1);
    EXPECT_EQ(helper.calls.size(), 3u);
    helper.mode = FakeHelper::Mode::answer;
    advance(2);
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, true, true}));
    EXPECT_FALSE(d.helperClient().lastApplyFailed());
    EXPECT_EQ(d.registry().count(), 1u);
}

TEST_F(DaemonBlocking, AHangingHelperTimesOutAndIsAskedAgainOnAFreshConnection) {
    Daemon& d = start();
    helper.mode = FakeHelper::Mode::hang;
    d.acquireNow(hook("claude-code:a"));
    settle();
    ASSERT_EQ(helper.connections, 1);
    advance(14.9);
    EXPECT_FALSE(d.helperClient().lastApplyFailed());
    helper.mode = FakeHelper::Mode::answer;
    advance(0.1);
    EXPECT_TRUE(d.helperClient().lastApplyFailed());
    EXPECT_FALSE(d.helperClient().isConnected());
    advance(1);
    EXPECT_EQ(helper.connections, 2);
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, true}));
    EXPECT_FALSE(d.helperClient().lastApplyFailed());
    // The late answer to the call that timed out changes nothing.
    helper.answerHanging();
    settle();
    EXPECT_FALSE(d.helperClient().lastApplyFailed());
    EXPECT_EQ(d.registry().count(), 1u);
    EXPECT_EQ(events(), std::vector<std::string>{"acquired"});
}

// While something is held the block is handed over to the helper, not lifted, so that a restart
// leaves no gap; the next daemon restores what the state file holds and takes it up.
TEST_F(DaemonBlocking, ShutdownWritesTheStateAndWaitsAtMostTwoSecondsForTheHelper) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    std::filesystem::remove(supportFolder + "/state.json");
    helper.mode = FakeHelper::Mode::hang;
    bool done = false;
    EXPECT_EQ(commands->terminations, 0);
    d.shutdown([&] { done = true; });
    EXPECT_TRUE(logged("SIGTERM — handing the sleep block over to the helper before exit"));
    EXPECT_EQ(commands->terminations, 1) << "a chime or a lock still running ends with us";
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->assertions.size(), 1u);
    advance(1.9);
    EXPECT_FALSE(done);
    advance(0.1);
    EXPECT_TRUE(done);
    EXPECT_EQ(helper.handOvers, 1);
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true}));
    // The reconcile that comes meanwhile asks nothing more.
    advance(Daemon::reconcileInterval);
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true}));
}

TEST_F(DaemonBlocking, ShutdownWithNothingHeldLiftsTheBlockAtOnce) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    d.releaseNow("claude-code:a");
    settle();
    bool done = false;
    d.shutdown([&] { done = true; });
    settle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(logged("SIGTERM — clearing sleep block before exit"));
    EXPECT_EQ(helper.handOvers, 0);
    EXPECT_EQ(helper.calls.back(), false);
}

}  // namespace
}  // namespace velantrix::testing
