/*
 * Tests the daemon's periodic sweep, which finds agent processes running without hooks and holds
 * them awake under sniffed: keys. The fixture enables sniffing and auto-acquire and lists four
 * fake processes. Each test holds a hook assertion first, because the shown cases run the sweep
 * timer only while something is held. The test then moves the fake clock with advance() to fire
 * sweeps and reads the registry's keys. A released sniffed process is kept out by its pid until it
 * exits, and reloading the settings can stop the sweep.
 */
#include <gtest/gtest.h>

#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

class DaemonSniffing : public DaemonFixture {
  protected:
    // The config is written before start(), so the daemon reads it at launch.
    void SetUp() override {
        writeConfig(R"({"processSniffingEnabled": true, "autoAcquireForKnownAgents": true})");
        addProcess(7001, "cursor", "/opt/cursor/cursor");
        addProcess(7002, "codex", "/usr/bin/codex");
        addProcess(7003, "hermes", "/usr/bin/hermes");
        addProcess(7004, "bash", "/usr/bin/bash");
    }
    // Collects the held keys into a set, so that comparisons ignore the registry's order.
    std::set<std::string> keys() {
        std::set<std::string> result;
        for (const auto& assertion : daemon->registry().snapshot())
            result.insert(assertion.key);
        return result;
    }
};

TEST_F(DaemonSniffing, AgentsWithoutHooksAreHeldAwakeWithinThirtySeconds) {
    Daemon& d = start();
    d.acquireNow(hook("codex:hooked", 7002));
    settle();
    // The hook acquire started the sweep timer, and the first sweep comes at 30 seconds, not
    // before.
    ASSERT_TRUE(d.isSweepTimerRunning());
    advance(29);
    EXPECT_EQ(keys(), std::set<std::string>{"codex:hooked"});
    advance(1);
    // The hooked codex process at pid 7002 gets no second, sniffed key, and the hermes and bash
    // processes get none.
    EXPECT_EQ(keys(), (std::set<std::string>{"codex:hooked", "sniffed:cursor:7001"}));
    Assertion sniffed;
    for (const auto& assertion : d.registry().snapshot())
        if (assertion.key == "sniffed:cursor:7001")
            sniffed = assertion;
    EXPECT_EQ(sniffed.tool, "cursor");
    EXPECT_EQ(sniffed.reason, "auto (process sniffing)");
    EXPECT_EQ(sniffed.pid, 7001);
    EXPECT_EQ(sniffed.processName, "cursor");
    // A sniffed hold is given no expiry.
    EXPECT_EQ(sniffed.expiresAt, std::nullopt);
    EXPECT_EQ(sniffed.origin, AssertionOrigin::sniffed);
    EXPECT_TRUE(logged("Auto-acquiring for sniffed agent cursor (pid 7001)"));
}

TEST_F(DaemonSniffing, AReleasedSniffedProcessStaysAloneUntilItExits) {
    Daemon& d = start();
    d.acquireNow(hook("aider:hooked"));
    settle();
    advance(30);
    ASSERT_TRUE(keys().count("sniffed:cursor:7001"));
    // Releasing a sniffed key puts its pid in the suppressed set, so later sweeps pass over the
    // process.
    d.releaseNow("sniffed:cursor:7001");
    advance(30);
    EXPECT_FALSE(keys().count("sniffed:cursor:7001"));
    EXPECT_EQ(d.sniffSuppressedPids(), std::set<std::int32_t>{7001});
    removeProcess(7001);
    // A sweep that runs after the process is gone drops its pid from the suppressed set.
    advance(30);
    EXPECT_TRUE(d.sniffSuppressedPids().empty());
    // A new process that later gets the same pid is sniffed again.
    addProcess(7001, "cursor", "/opt/cursor/cursor");
    advance(30);
    EXPECT_TRUE(keys().count("sniffed:cursor:7001"));
}

TEST_F(DaemonSniffing, ASweepDueRightAfterTheLastReleaseTakesNothing) {
    Daemon& d = start();
    d.acquireNow(hook("aider:hooked"));
    settle();
    ASSERT_TRUE(d.isBlocking());
    // The sweep's timer comes due before the blocking observer has heard that the registry
    // emptied: sniffing must not start keeping the machine awake again by itself.
    d.forceReleaseAll({});
    // Called directly, before settle(), so the sweep runs in the window the comment above
    // describes.
    d.sniffAgentProcesses();
    EXPECT_EQ(d.registry().count(), 0u);
    settle();
    EXPECT_FALSE(d.isBlocking());
    EXPECT_FALSE(d.isSweepTimerRunning());
}

TEST_F(DaemonSniffing, AgentsThatNodeRunsAreKnownByTheirScript) {
    // Gemini CLI and Pi as npm installs them: node runs the link in npm's bin folder.
    proc.add({.pid = 7101,
              .parent = 1,
              .comm = "node",
              .exe = "/usr/bin/nodejs",
              .arguments = {"node", "--no-warnings=DEP0040", "/home/u/.npm-global/bin/gemini"}});
    proc.add({.pid = 7102,
              .parent = 1,
              .comm = "node",
              .exe = "/home/u/.nvm/versions/node/v22.1.0/bin/node",
              .arguments = {"node", "/home/u/.npm-global/bin/pi"}});
    // Node running any other script is not taken for an agent and gets no key.
    proc.add({.pid = 7103,
              .parent = 1,
              .comm = "node",
              .exe = "/usr/bin/nodejs",
              .arguments = {"node", "/srv/app/server.js"}});
    Daemon& d = start();
    d.acquireNow(hook("aider:hooked"));
    settle();
    advance(30);
    const auto held = keys();
    EXPECT_TRUE(held.count("sniffed:gemini-cli:7101"));
    EXPECT_TRUE(held.count("sniffed:pi:7102"));
    for (const auto& key : held)
        EXPECT_EQ(key.find(":7103"), std::string::npos) << key;
    for (const auto& assertion : d.registry().snapshot()) {
        if (assertion.key == "sniffed:gemini-cli:7101") {
            // The stored process name is the script's name, while the tool in the key is
            // gemini-cli.
            EXPECT_EQ(assertion.processName, "gemini");
        }
    }
}

// With only the daemon started, nothing is held, so no sweep runs even after a minute.
TEST_F(DaemonSniffing, NothingHeldMeansNoSweepAndTurningItOffStopsIt) {
    Daemon& d = start();
    EXPECT_FALSE(d.isSweepTimerRunning());
    advance(60);
    EXPECT_EQ(d.registry().count(), 0u);

    d.acquireNow(hook("aider:hooked"));
    settle();
    EXPECT_TRUE(d.isSweepTimerRunning());
    writeConfig(R"({"processSniffingEnabled": false, "autoAcquireForKnownAgents": true})");
    // The reload applies the new config at once and stops the timer. The hooked assertion stays,
    // and no sniffed key appears afterwards.
    d.reloadSettings();
    EXPECT_FALSE(d.isSweepTimerRunning());
    advance(60);
    EXPECT_EQ(keys(), std::set<std::string>{"aider:hooked"});
}

}  // namespace
}  // namespace velantrix::testing
