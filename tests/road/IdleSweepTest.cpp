// The idle sweep of the real daemon judging real agents while another user (a real other uid,
// the tests being root, in a control group of its own as systemd puts a user) tries to steer it:
// only the agent's own work keeps its lock, and nobody else can end it. The daemon sweeps every
// second, with the shortest idle threshold, 30 s. Each test runs in a network namespace of its
// own where one can be made, the other user's sockets made in it, so that what the rest of the
// machine holds cannot reach it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/LoopbackAgent.hpp"
#include "platform/testing/OtherUser.hpp"
#include "platform/testing/PrivateNetwork.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kThreshold = std::chrono::seconds(30);

class IdleSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "acting as another user needs root";
        fs::create_directories(road.supportFolder);
        fs::permissions(road.supportFolder, fs::perms::owner_all);
        std::ofstream(road.supportFolder + "/config.json") << R"({"idleReleaseSeconds": 30})";
        helper = road.startHelper();
        daemon = road.startDaemon({{"VELANTRIX_IDLE_SWEEP_SECONDS", "1"}});
    }

    // An acquire by the agent's hook for the process, in the session given; when it was made.
    Clock::time_point acquireFor(std::int32_t pid, const std::string& session = "idle") {
        const auto before = Clock::now();
        const ProgramResult acquired =
            road.velantrix({"acquire", "--tool", "claude-code", "--pid", std::to_string(pid)},
                           ProgramInput::pipe(R"({"session_id":")" + session + R"("})"));
        EXPECT_EQ(acquired.exitStatus, 0) << acquired.err;
        EXPECT_TRUE(eventually(
            [&] { return RoadPrograms::locks(helper->pid()) == RoadPrograms::bothLocks; }));
        return before;
    }

    bool held(const std::string& key = "claude-code:idle") { return road.heldKeys().contains(key); }
    // Whether the agent's assertion goes within two thresholds, asking every quarter of a second.
    bool released(const std::string& key = "claude-code:idle") {
        const auto end = Clock::now() + 2 * kThreshold;
        while (held(key) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return !held(key);
    }

    const PrivateNetwork network;
    RoadPrograms road;
    std::unique_ptr<ConversingProgram> helper;
    std::unique_ptr<ConversingProgram> daemon;
};

// Beside a waiting agent, an idle one that holds a Unix socket pair to a child of its (as a Node
// agent holds for its MCP servers): it goes one threshold after its acquire, as without the
// flood, while the waiting one keeps its lock.
TEST_F(IdleSweep, AnAgentWaitingForItsModelKeepsItsLockThroughAnotherUsersFloodOfSockets) {
    LoopbackAgent agent;  // its request to its model waits
    const UnixPairAgent idleAgent;
    const OtherUserSockets flood(40000);
    acquireFor(agent.pid());
    const auto idleAcquired = acquireFor(idleAgent.pid(), "quiet");
    // Past one threshold, sweep after sweep, the lock stays.
    const auto until = Clock::now() + kThreshold + std::chrono::seconds(5);
    while (Clock::now() < until) {
        ASSERT_TRUE(held()) << "released while its request waited";
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(RoadPrograms::locks(helper->pid()), RoadPrograms::bothLocks);
    EXPECT_TRUE(released("claude-code:quiet"));
    EXPECT_LT(Clock::now() - idleAcquired, 2 * kThreshold);

    // Answered, it goes one threshold later.
    agent.answer();
    EXPECT_TRUE(released());
}

TEST_F(IdleSweep, AnotherUsersRequestsToTheAgentsServerDoNotKeepItHeld) {
    const AnsweringServer server;  // a dev server of the agent, otherwise quiet
    const auto acquired = acquireFor(server.pid());
    const OtherUserClient client(server.port(), 2.0);
    EXPECT_TRUE(released());
    EXPECT_GE(Clock::now() - acquired, kThreshold) << "released one threshold after the acquire";
    EXPECT_TRUE(eventually([&] { return RoadPrograms::locks(helper->pid()).empty(); }));
}

}  // namespace
}  // namespace velantrix::testing
