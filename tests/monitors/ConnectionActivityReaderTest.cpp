#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/SockDiagConnectionTable.hpp"
#include "platform/testing/SpawnedShell.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix {
namespace {

using testing::eventually;
using testing::SpawnedShell;

// A descriptor closed at the end of the test.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Waits up to 10 s for the descriptor to be readable.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 10000) == 1;
}

// A stand-in for an agent on the real system: a shell whose child (bash) connects to a "model"
// listening on loopback in this test, sends a plain request at once, then reads answers until it
// is stopped (its own child, cat, holds the connection then, as an agent's helpers do).
class AgentOnLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        model.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        ASSERT_EQ(::bind(model.fd, raw, length), 0);
        ASSERT_EQ(::listen(model.fd, 1), 0);
        ASSERT_EQ(::getsockname(model.fd, raw, &length), 0);
        agent = std::make_unique<SpawnedShell>(
            "bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1; printf request >&3; cat <&3 "
            ">/dev/null' bash \"$1\"; :",
            std::vector<std::string>{"sh", std::to_string(ntohs(address.sin_port))});
        ASSERT_TRUE(readable(model.fd)) << "the agent did not connect";
        connection.fd = ::accept4(model.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection.fd, 0);
        ASSERT_TRUE(readable(connection.fd)) << "the agent sent no request";
        char buffer[64];
        ASSERT_EQ(::read(connection.fd, buffer, sizeof buffer), 7);
    }

    // Whether the agent's tree shows work in a fresh sweep, with a short idle threshold.
    bool agentShowsWork() {
        reader.beginSweep(0.1);
        return reader.treeShowsWork(agent->pid(), ProcessResolver(processes).childMap());
    }

    LinuxProcessTable processes;
    SockDiagConnectionTable connections;
    ConnectionActivityReader reader{processes, connections};
    Fd model;
    Fd connection;
    std::unique_ptr<SpawnedShell> agent;
};

TEST_F(AgentOnLoopback, AnAgentThatSentARequestAndWaitsIsBusy) {
    EXPECT_TRUE(agentShowsWork());
    // Still waiting well past the threshold: it is the unanswered request that counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(agentShowsWork());
}

TEST_F(AgentOnLoopback, AnAgentWhoseAnswerCameLongAgoIsNot) {
    ASSERT_EQ(::write(connection.fd, "answer", 6), 6);
    EXPECT_TRUE(eventually([&] { return !agentShowsWork(); }));
    // And it stays so while the connection is quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(agentShowsWork());
}

}  // namespace
}  // namespace velantrix
