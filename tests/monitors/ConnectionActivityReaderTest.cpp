#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/SockDiagConnectionTable.hpp"
#include "platform/testing/LoopbackAgent.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix {
namespace {

using testing::eventually;
using testing::LoopbackAgent;

// An agent on the real system that has sent its model a request, looked at as the idle sweep
// looks at it, with a short idle threshold.
class AgentOnLoopback : public ::testing::Test {
  protected:
    bool agentShowsWork() {
        reader.beginSweep(0.1);
        return reader.treeShowsWork(agent.pid(), ProcessResolver(processes).childMap());
    }

    LoopbackAgent agent;
    LinuxProcessTable processes;
    SockDiagConnectionTable connections;
    ConnectionActivityReader reader{processes, connections};
};

TEST_F(AgentOnLoopback, AnAgentThatSentARequestAndWaitsIsBusy) {
    EXPECT_TRUE(agentShowsWork());
    // Still waiting well past the threshold: it is the unanswered request that counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(agentShowsWork());
}

TEST_F(AgentOnLoopback, AnAgentWhoseAnswerCameLongAgoIsNot) {
    agent.answer();
    EXPECT_TRUE(eventually([&] { return !agentShowsWork(); }));
    // And it stays so while the connection is quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(agentShowsWork());
}

}  // namespace
}  // namespace velantrix
