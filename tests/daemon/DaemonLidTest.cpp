/*
 * Tests what the Daemon does when the lid moves. A close while agents hold assertions plays the
 * chime, locks the session and records what was held, when, and the peak temperature. Opening the
 * lid turns that record into an away summary that is consumed once. A second fixture has no source
 * of lid notices, so the lid is polled. These tests check that polling runs only while the lid's
 * position matters and that a close nobody saw happen is adopted rather than acted on.
 */
#include <gtest/gtest.h>

#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

class DaemonLid : public DaemonFixture {};

// Aider is acquired first and the unknown tool 5 s later, so heldAtClose lists them in that order.
// A known tool gets its display name, and an unknown one keeps its tool text.
TEST_F(DaemonLid, ClosingWhileHeldChimesLocksAndStartsAwayTracking) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    clock.advance(5);
    d.acquireNow(hook("mystery-tool:b"));
    settle();
    // The state bytes and the broadcast count are taken after settling, so only the close's own
    // effects are measured.
    const auto stateBefore = stateBytes();
    const auto broadcasts = app->statuses.size();

    moveLid(true);
    EXPECT_EQ(events(), (std::vector<std::string>{"acquired", "acquired", "lidClosed"}));
    EXPECT_EQ(sound->played.size(), 1u);
    EXPECT_EQ(sessionLocker->requests, 1) << "the user's session is locked through logind";
    EXPECT_TRUE(commands->runs.empty()) << "logind locked it: no fallback";
    EXPECT_EQ(d.lidClosedAt(), clock.now());
    ASSERT_EQ(d.heldAtClose().size(), 2u);
    EXPECT_EQ(d.heldAtClose()[0].displayName, "Aider");
    EXPECT_EQ(d.heldAtClose()[1].displayName, "mystery-tool");
    // The peak starts at the 50 °C reading the fixture set, as no other reading was taken.
    EXPECT_EQ(d.peakTempWhileClosed(), 50.0);
    // A lid change broadcasts but writes no state.
    EXPECT_EQ(app->statuses.size(), broadcasts + 1);
    EXPECT_TRUE(app->statuses.back().lidClosed);
    EXPECT_EQ(stateBytes(), stateBefore);
}

TEST_F(DaemonLid, TheSoundAndLockSettingsChooseWhatAHeldCloseDoes) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    settle();
    struct Case {
        const char* config;
        std::vector<std::string> played;
        bool locked;
    };
    const Case cases[] = {
        {R"({"soundOnLidClose": true, "lockOnLidClose": false, "chimeName": "Glass"})",
         {"/sounds/Glass.oga"},
         false},
        {R"({"soundOnLidClose": false, "lockOnLidClose": true})", {}, true},
        {R"({"soundOnLidClose": false, "lockOnLidClose": false})", {}, false},
    };
    for (const auto& c : cases) {
        // Each case reloads its own settings and clears the counters, so its checks see only its
        // own close.
        writeConfig(c.config);
        d.reloadSettings();
        sound->played.clear();
        sessionLocker->requests = 0;
        moveLid(true);
        EXPECT_EQ(sound->played, c.played) << c.config;
        EXPECT_EQ(sessionLocker->requests, c.locked ? 1 : 0) << c.config;
        // Away tracking starts whatever the two settings say.
        EXPECT_EQ(d.heldAtClose().size(), 1u) << c.config;
        // Reopening lets the next case's close count as a new close.
        moveLid(false);
    }
}

// Even with both settings on, a close with nothing held records only the event, starts no away
// tracking and leaves nothing to sum up at the open.
TEST_F(DaemonLid, ClosingWithNothingHeldOnlyRecordsTheEvent) {
    writeConfig(R"({"soundOnLidClose": true, "lockOnLidClose": true})");
    Daemon& d = start();
    moveLid(true);
    EXPECT_EQ(events(), std::vector<std::string>{"lidClosed"});
    EXPECT_TRUE(sound->played.empty());
    EXPECT_EQ(sessionLocker->requests, 0);
    EXPECT_FALSE(d.lidClosedAt());
    moveLid(false);
    EXPECT_FALSE(d.awaySummaryPending());
}

TEST_F(DaemonLid, OpeningBuildsTheSummaryOfWhatFinishedWhileAway) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    d.acquireNow(hook("claude-code:b"));
    settle();
    moveLid(true);
    const double closedAt = clock.now();
    clock.advance(600);
    d.releaseNow("aider:a");
    settle();
    // The lid closed at T, so aider's release is recorded at T+600.
    EXPECT_EQ(d.awayReleasedAt().at("aider:a"), closedAt + 600);
    // A key that comes back keeps its recorded time.
    d.acquireNow(hook("aider:a"));
    clock.advance(60);
    d.releaseNow("aider:a");
    settle();
    EXPECT_EQ(d.awayReleasedAt().at("aider:a"), closedAt + 600);

    // The peak is the highest of 50, 71, 84 and 78, which is 84.
    d.noteTemperatureReading(71);
    d.noteTemperatureReading(84);
    d.noteTemperatureReading(78);
    clock.advance(300);
    moveLid(false);
    EXPECT_TRUE(logged("Away summary: 1 finished, 1 still active"));
    EXPECT_FALSE(d.lidClosedAt());
    EXPECT_TRUE(d.heldAtClose().empty());
    const auto summary = d.consumeAwaySummary();
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->finished.size(), 1u);
    EXPECT_EQ(summary->finished[0].displayName, "Aider");
    ASSERT_EQ(summary->stillActive.size(), 1u);
    EXPECT_EQ(summary->stillActive[0].displayName, "Claude Code");
    EXPECT_EQ(summary->peakTemperatureCelsius, 84.0);
    EXPECT_EQ(events().back(), "lidOpened");
    // Readings with the lid open change nothing.
    d.noteTemperatureReading(99);
    EXPECT_EQ(d.peakTempWhileClosed(), 84.0);
}

TEST_F(DaemonLid, TheThermalMonitorsReadingsWhileClosedSetThePeak) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    settle();
    moveLid(true);
    // The thermal monitor polls every 15 s while something is held.
    for (const double celsius : {71.0, 78.0, 60.0}) {
        setTemperature(celsius);
        advance(15);
    }
    EXPECT_EQ(d.peakTempWhileClosed(), 78.0);
    moveLid(false);
    const auto summary = d.consumeAwaySummary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->peakTemperatureCelsius, 78.0);
}

TEST_F(DaemonLid, AnOpenThatTheMonitorNoLongerSeesKeepsTheBookkeeping) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    settle();
    moveLid(true);
    const auto broadcasts = app->statuses.size();
    // The open's task runs after the lid has closed again.
    d.handleLidChange(false);
    EXPECT_EQ(events().back(), "lidOpened");
    EXPECT_EQ(app->statuses.size(), broadcasts + 1);
    EXPECT_FALSE(d.awaySummaryPending());
    EXPECT_TRUE(d.lidClosedAt());
    EXPECT_EQ(d.heldAtClose().size(), 1u);
}

TEST_F(DaemonLid, ACutoutWhileAwayEndsEveryAgentAndShowsInTheSummary) {
    Daemon& d = start();
    setBattery(22, true);
    d.acquireNow(hook("aider:a"));
    clock.advance(100);
    d.acquireNow(hook("codex:b"));
    settle();
    // Aider was acquired 100 s before codex, so its finished duration is cutoutAt − acquiredA =
    // 700, while codex ran 600.
    const double acquiredA = clock.now() - 100;
    moveLid(true);
    clock.advance(600);
    setBattery(19, true);  // the low-battery cutout trips and releases both
    const double cutoutAt = clock.now();
    ASSERT_EQ(d.registry().count(), 0u);
    clock.advance(900);
    moveLid(false);

    const auto summary = d.consumeAwaySummary();
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->lowBatteryCutout);
    EXPECT_FALSE(summary->thermalCutout);
    EXPECT_TRUE(summary->stillActive.empty());
    ASSERT_EQ(summary->finished.size(), 2u);
    EXPECT_EQ(summary->finished[0].key, "aider:a");
    EXPECT_EQ(summary->finished[0].duration, cutoutAt - acquiredA);
    EXPECT_EQ(summary->finished[1].key, "codex:b");
    EXPECT_EQ(summary->finished[1].duration, 600);
    EXPECT_TRUE(logged("Away summary: 2 finished, 0 still active"));
    // The summary is handed out once; a second call finds nothing.
    EXPECT_FALSE(d.consumeAwaySummary());
}

TEST_F(DaemonLid, ASecondCloseRestartsTheBookkeeping) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    settle();
    moveLid(true);
    d.noteTemperatureReading(90);
    clock.advance(30);
    d.acquireNow(hook("codex:b"));
    // A second close with no open in between restarts the record: the close time becomes now,
    // codex joins the held list, and the peak of 90 gives way to the current 50.
    d.handleLidChange(true);
    EXPECT_EQ(d.lidClosedAt(), clock.now());
    EXPECT_EQ(d.heldAtClose().size(), 2u);
    EXPECT_EQ(d.peakTempWhileClosed(), 50.0);
}

// Where no source gives lid notices (the input device is root's, logind is older than 256 and
// UPower does not track the lid), the lid is re-read every 5 s while its position matters.
class DaemonLidWithoutNotices : public DaemonFixture {
  protected:
    // A lid that cannot be watched leaves polling as the only way to learn its position.
    DaemonLidWithoutNotices() { lid->watchFailure = "/dev/input/event3: Permission denied"; }
    // The lid moves; nobody says so.
    void moveLidSilently(bool closed) {
        // The position changes without notify(), so only a poll can see it.
        lid->set(closed ? LidReading::Position::closed : LidReading::Position::open);
    }
};

TEST_F(DaemonLidWithoutNotices, ALidClosedWhileNothingIsHeldIsTakenOverAtTheNextAcquireNotActedOn) {
    writeConfig(R"({"soundOnLidClose": true, "lockOnLidClose": true})");
    Daemon& d = start();
    EXPECT_FALSE(d.lidMonitor().isPolling()) << "nothing held: no timer at all";
    moveLidSilently(true);  // docked: the user works on the external display
    advance(600);
    // Nothing is held, so nothing polls, and the monitor still thinks the lid is open after 600 s.
    EXPECT_FALSE(d.lidMonitor().isLidClosed());

    // The acquire starts polling, and the first read adopts the closed lid for the monitors and
    // the status, but without the lock, chime, event or away record of a close seen as it happens.
    d.acquireNow(hook("claude-code:a"));
    settle();
    EXPECT_TRUE(d.lidMonitor().isPolling());
    EXPECT_TRUE(d.lidMonitor().isLidClosed());
    EXPECT_TRUE(d.batteryMonitor().lidClosed());
    EXPECT_TRUE(d.thermalMonitor().lidClosed());
    EXPECT_TRUE(d.statusNow().lidClosed);
    EXPECT_EQ(sessionLocker->requests, 0) << "not a close that happened now: nothing locked";
    EXPECT_TRUE(sound->played.empty());
    EXPECT_EQ(events(), std::vector<std::string>{"acquired"});
    EXPECT_FALSE(d.lidClosedAt());
}

TEST_F(DaemonLidWithoutNotices, AClosedLidIsLockedWithinSecondsAndTheReturnSummedUpAfterTheWork) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    settle();
    moveLidSilently(true);
    // One 5 s poll finds the close and handles it like a notified close.
    advance(5);
    EXPECT_EQ(sessionLocker->requests, 1);
    EXPECT_EQ(events().back(), "lidClosed");
    ASSERT_TRUE(d.lidClosedAt());

    d.releaseNow("aider:a");
    settle();
    EXPECT_FALSE(d.isBlocking());
    // Nothing is held, but the away record keeps polling going until the lid opens.
    EXPECT_TRUE(d.lidMonitor().isPolling()) << "the user is away: the open still matters";
    moveLidSilently(false);
    advance(5);
    EXPECT_TRUE(d.awaySummaryPending()) << "summed up at the open, not at the next acquire";
    EXPECT_EQ(events().back(), "lidOpened");
    EXPECT_FALSE(d.lidMonitor().isPolling()) << "nothing held and nobody away: no lid timer";
}

TEST_F(DaemonLidWithoutNotices, OpeningTheLidAfterALowBatteryCutoutIsSeenAndClearsTheLatch) {
    Daemon& d = start();
    setBattery(22, true);
    d.acquireNow(hook("claude-code:a"));
    settle();
    moveLidSilently(true);
    advance(5);
    // Dropping to 19 % on battery trips the cutout, which releases the assertion and latches.
    setBattery(19, true);  // the monitor trips the cutout
    settle();
    ASSERT_TRUE(d.cutoutLatch().isLatched());
    EXPECT_FALSE(d.isBlocking());
    EXPECT_TRUE(d.lidMonitor().isPolling()) << "latched: the open matters";

    moveLidSilently(false);
    advance(5);
    EXPECT_FALSE(d.lidMonitor().isLidClosed());
    EXPECT_FALSE(d.cutoutLatch().isLatched());
    // The open seen by the poll clears the latch, so a new acquire is accepted again.
    EXPECT_EQ(d.acquireNow(hook("claude-code:b")), AcquireResult::accepted());
}

TEST_F(DaemonLidWithoutNotices, AServicesNoticesMakeThePollingStop) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    settle();
    EXPECT_TRUE(d.lidMonitor().isPolling());
    // Once the service's notices become available, polling stops and the notices carry the lid's
    // moves.
    lidNotices->setAvailable(true);
    settle();
    EXPECT_FALSE(d.lidMonitor().isPolling());
    moveLidSilently(true);
    lidNotices->notify();
    settle();
    EXPECT_EQ(sessionLocker->requests, 1);
    EXPECT_TRUE(d.lidClosedAt());
}

}  // namespace
}  // namespace velantrix::testing
