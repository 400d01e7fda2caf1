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
