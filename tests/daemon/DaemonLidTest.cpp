#include <gtest/gtest.h>

#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

class DaemonLid : public DaemonFixture {};

TEST_F(DaemonLid, ClosingWhileHeldChimesLocksAndStartsAwayTracking) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    clock.advance(5);
    d.acquireNow(hook("mystery-tool:b"));
    settle();
    const auto stateBefore = stateBytes();
    const auto broadcasts = app->statuses.size();

    moveLid(true);
    EXPECT_EQ(events(), (std::vector<std::string>{"acquired", "acquired", "lidClosed"}));
    EXPECT_EQ(sound->played.size(), 1u);
    ASSERT_EQ(commands->runs.size(), 1u);
    EXPECT_EQ(commands->runs[0].second, std::vector<std::string>{"lock-session"});
    EXPECT_EQ(d.lidClosedAt(), clock.now());
    ASSERT_EQ(d.heldAtClose().size(), 2u);
    EXPECT_EQ(d.heldAtClose()[0].displayName, "Aider");
    EXPECT_EQ(d.heldAtClose()[1].displayName, "mystery-tool");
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
        writeConfig(c.config);
        d.reloadSettings();
        sound->played.clear();
        commands->runs.clear();
        moveLid(true);
        EXPECT_EQ(sound->played, c.played) << c.config;
        EXPECT_EQ(commands->runs.size(), c.locked ? 1u : 0u) << c.config;
        // Away tracking starts whatever the two settings say.
        EXPECT_EQ(d.heldAtClose().size(), 1u) << c.config;
        moveLid(false);
    }
}

TEST_F(DaemonLid, ClosingWithNothingHeldOnlyRecordsTheEvent) {
    writeConfig(R"({"soundOnLidClose": true, "lockOnLidClose": true})");
    Daemon& d = start();
    moveLid(true);
    EXPECT_EQ(events(), std::vector<std::string>{"lidClosed"});
    EXPECT_TRUE(sound->played.empty());
    EXPECT_TRUE(commands->runs.empty());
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
    EXPECT_EQ(d.awayReleasedAt().at("aider:a"), closedAt + 600);
    // A key that comes back keeps its recorded time.
    d.acquireNow(hook("aider:a"));
    clock.advance(60);
    d.releaseNow("aider:a");
    settle();
    EXPECT_EQ(d.awayReleasedAt().at("aider:a"), closedAt + 600);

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
    d.handleLidChange(true);
    EXPECT_EQ(d.lidClosedAt(), clock.now());
    EXPECT_EQ(d.heldAtClose().size(), 2u);
    EXPECT_EQ(d.peakTempWhileClosed(), 50.0);
}

}  // namespace
}  // namespace velantrix::testing
