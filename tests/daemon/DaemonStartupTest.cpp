#include <gtest/gtest.h>

#include "shared/model/Json.hpp"
#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

class DaemonStartup : public DaemonFixture {
  protected:
    Assertion stored(const std::string& key, std::int32_t pid, const std::string& name,
                     double acquiredAt) const {
        return Assertion::make(key, key.substr(0, key.find(':')), std::nullopt, pid, name,
                               acquiredAt, std::nullopt, AssertionOrigin::hook, false);
    }
    std::size_t lineIndex(const std::string& fragment) {
        const auto lines = logs.sink().lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].message.find(fragment) != std::string::npos)
                return i;
        return lines.size();
    }
};

TEST_F(DaemonStartup, RestoreDropsStaleAssertionsRewritesTheFileAndBlocks) {
    addProcess(4242, "claude", "/usr/bin/claude");
    const double afterBoot = clock.now() - 100;
    writeState(PersistedDaemonState{{stored("claude-code:old", 4242, "claude", 600000000.0),
                                     stored("claude-code:live", 4242, "claude", afterBoot),
                                     stored("aider:nopid", -1, "aider", afterBoot)},
                                    false}
                   .encode());
    Daemon& d = start();

    EXPECT_TRUE(logged("Dropped 1 stale persisted assertion(s) (pre-boot or recycled pid)"));
    EXPECT_TRUE(logged("Restored 2 assertions from state file (paused=false)"));
    EXPECT_LT(lineIndex("Dropped 1"), lineIndex("Restored 2"));
    const auto saved = state();
    ASSERT_TRUE(saved);
    std::set<std::string> keys;
    for (const auto& assertion : saved->assertions)
        keys.insert(assertion.key);
    EXPECT_EQ(keys, (std::set<std::string>{"claude-code:live", "aider:nopid"}));
    EXPECT_EQ(d.registry().count(), 2u);
    // Only pids of 1 or more are watched.
    EXPECT_EQ(exits->watched, std::set<std::int32_t>{4242});
    // The helper hears the block from start-up and again from the observer.
    EXPECT_EQ(helper.calls, (std::vector<bool>{true, true}));
    EXPECT_TRUE(d.isBlocking());
    EXPECT_TRUE(d.isReconcileTimerRunning());
    // Restoring records no event.
    EXPECT_TRUE(events().empty());
}

// A daemon that comes back after a kill finds in the state file what ended while it was away: a
// hold whose time ran out, an agent whose process ended, one whose pid another process took.
// Nothing of it is restored, not even for a moment, so the helper is asked for no block at all.
TEST_F(DaemonStartup, ADaemonThatComesBackWithNothingLeftToHoldAsksForNoBlock) {
    addProcess(4343, "bash", "/usr/bin/bash", 9000);
    const double afterBoot = clock.now() - 100;
    Assertion expired = stored("manual:hold", -1, "manual", afterBoot);
    expired.expiresAt = clock.now() - 1;
    Assertion recycled = stored("claude-code:recycled", 4343, "claude", afterBoot);
    recycled.processStartTime = 8000;
    writeState(PersistedDaemonState{
        {expired, stored("claude-code:ended", 4242, "claude", afterBoot), recycled}, false}
                   .encode());
    Daemon& d = start();

    EXPECT_EQ(helper.calls, std::vector<bool>{false});
    EXPECT_EQ(d.registry().count(), 0u);
    EXPECT_FALSE(d.isBlocking());
    EXPECT_TRUE(logged("Dropped 2 stale persisted assertion(s) (pre-boot or recycled pid)"));
    EXPECT_TRUE(logged(
        "Dropped 1 persisted assertion(s) whose expiry came while the daemon was not running"));
    EXPECT_TRUE(logged("Restored 0 assertions from state file (paused=false)"));
    const auto saved = state();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->assertions.empty());
    // Nothing was released by this daemon: no event, and no cue before a sleep.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(sound->played.empty());
}

// What the tool sends as the process name is the tool's name ("aider", "manual"), not the name
// of the program behind the pid: a recorded start time decides instead.
TEST_F(DaemonStartup, RestoreKeepsAProcessByItsStartTimeWhateverItsProgramIsCalled) {
    addProcess(4242, "bash", "/usr/bin/bash", 5000);
    addProcess(4343, "aider", "/usr/bin/aider", 9000);
    const double afterBoot = clock.now() - 100;
    const auto withStart = [](Assertion assertion, std::uint64_t start) {
        assertion.processStartTime = start;
        return assertion;
    };
    writeState(PersistedDaemonState{
        {withStart(stored("aider:live", 4242, "aider", afterBoot), 5000),
         // The pid now belongs to a later process, even one running the named program.
         withStart(stored("aider:recycled", 4343, "aider", afterBoot), 8000),
         stored("manual:nopid", -1, "manual", afterBoot)},
        false}
                   .encode());
    Daemon& d = start();

    EXPECT_TRUE(logged("Dropped 1 stale persisted assertion(s) (pre-boot or recycled pid)"));
    EXPECT_TRUE(logged("Restored 2 assertions from state file (paused=false)"));
    std::set<std::string> keys;
    for (const auto& assertion : d.registry().snapshot())
        keys.insert(assertion.key);
    EXPECT_EQ(keys, (std::set<std::string>{"aider:live", "manual:nopid"}));
    const auto saved = state();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->assertions.size(), 2u);
    EXPECT_EQ(exits->watched, std::set<std::int32_t>{4242});
}

// A state file can hold what the registry never would: restoring keeps its limits (128 in all,
// 32 per process, the newest), so acquires are not all refused afterwards.
TEST_F(DaemonStartup, RestoreKeepsTheRegistrysLimits) {
    addProcess(4242, "claude", "/usr/bin/claude");
    PersistedDaemonState many;
    const double first = clock.now() - 10000;
    for (int i = 0; i < 5000; ++i)
        many.assertions.push_back(stored("codex:n" + std::to_string(i), -1, "codex", first + i));
    for (int i = 0; i < 40; ++i)
        many.assertions.push_back(
            stored("claude-code:p" + std::to_string(i), 4242, "claude", first + 6000 + i));
    writeState(many.encode());
    Daemon& d = start();

    EXPECT_EQ(d.registry().count(), Daemon::maxAssertions);
    EXPECT_EQ(d.registry().count(4242), Daemon::maxAssertionsPerPid);
    EXPECT_TRUE(
        logged("Dropped 4912 persisted assertion(s) over the limits (128 in all, 32 per "
               "process) — the newest were kept"));
    EXPECT_TRUE(logged("Restored 128 assertions from state file (paused=false)"));
    EXPECT_FALSE(logged("stale persisted"));
    const auto saved = state();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->assertions.size(), 128u);
    // The newest: the 32 newest of the pid and the 96 newest without one.
    std::set<std::string> keys;
    for (const auto& assertion : saved->assertions)
        keys.insert(assertion.key);
    EXPECT_TRUE(keys.count("claude-code:p39"));
    EXPECT_FALSE(keys.count("claude-code:p7"));
    EXPECT_TRUE(keys.count("codex:n4999"));
    EXPECT_TRUE(keys.count("codex:n4904"));
    EXPECT_FALSE(keys.count("codex:n4903"));

    // Released one: a new acquire fits again.
    EXPECT_TRUE(d.releaseNow("codex:n4999"));
    EXPECT_EQ(d.acquireNow(hook("claude-code:new")), AcquireResult::accepted());
}

TEST_F(DaemonStartup, AStoredPauseRefusesTheFirstAcquire) {
    writeState(R"({"assertions":[],"paused":true})");
    Daemon& d = start();
    EXPECT_TRUE(d.isPaused());
    EXPECT_TRUE(logged("Restored 0 assertions from state file (paused=true)"));
    EXPECT_EQ(d.acquireNow(hook("claude-code:a")), AcquireResult::paused());
    EXPECT_TRUE(d.statusNow().paused);
}

TEST_F(DaemonStartup, NoStateFileMeansNoRestoreAndNoWrite) {
    Daemon& d = start();
    EXPECT_FALSE(logged("Restored"));
    EXPECT_EQ(d.registry().count(), 0u);
    EXPECT_EQ(helper.calls, std::vector<bool>{false});
    EXPECT_FALSE(stateBytes());
    EXPECT_FALSE(d.isReconcileTimerRunning());
}

class DaemonStartupStateFile : public DaemonFixture,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(DaemonStartupStateFile, AnUndecodableFileLoadsAsNothingAndStaysUntilARealChange) {
    const std::string bytes = GetParam();
    writeState(bytes);
    Daemon& d = start();
    EXPECT_EQ(d.registry().count(), 0u);
    EXPECT_FALSE(d.isPaused());
    EXPECT_EQ(stateBytes(), bytes);
    EXPECT_FALSE(logged("Restored"));

    // Operations that store the state without changing it leave the file alone.
    d.forceReleaseAll({});
    d.setPaused(false, {});
    EXPECT_FALSE(d.releaseNow("claude-code:nobody"));
    bool shutDown = false;
    d.shutdown([&] { shutDown = true; });
    settle();
    EXPECT_TRUE(shutDown);
    EXPECT_EQ(stateBytes(), bytes);
    EXPECT_EQ(events(), std::vector<std::string>{"released"});

    // The first real change replaces it.
    d.acquireNow(hook("claude-code:a"));
    const auto stored = state();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->assertions.size(), 1u);
    EXPECT_EQ(stored->assertions[0].key, "claude-code:a");
}

INSTANTIATE_TEST_SUITE_P(Files, DaemonStartupStateFile,
                         ::testing::Values("", "{\"assertions\":[{\"key\":", "\x01\x02garbage",
                                           "{\"paused\":true}", "[{\"key\":\"a:b\"}]"));

TEST_F(DaemonStartup, TheOlderBareListLoadsUnpaused) {
    json::Json list = json::Json::array();
    list.push_back(stored("aider:a", -1, "aider", clock.now() - 5).toJSON());
    writeState(json::dump(list));
    Daemon& d = start();
    // Read, not rewritten: start-up writes only when it dropped something.
    EXPECT_EQ(stateBytes(), json::dump(list));
    EXPECT_EQ(d.registry().count(), 1u);
    EXPECT_FALSE(d.isPaused());
    EXPECT_TRUE(logged("Restored 1 assertions from state file (paused=false)"));
}

TEST_F(DaemonStartup, TheMonitorsLearnTheLidAndBlockingStateAtLaunch) {
    lid->set(LidReading::Position::closed);
    writeState(
        PersistedDaemonState{{stored("aider:a", -1, "aider", clock.now() - 5)}, false}.encode());
    Daemon& d = start();
    EXPECT_TRUE(d.thermalMonitor().lidClosed());
    EXPECT_TRUE(d.batteryMonitor().lidClosed());
    EXPECT_TRUE(d.thermalMonitor().isBlocking());
    EXPECT_TRUE(d.idleMonitor().isBlocking());
    EXPECT_TRUE(d.sessionStatusMonitor().isBlocking());
    EXPECT_TRUE(d.batteryMonitor().isPolling());
}

}  // namespace
}  // namespace velantrix::testing
