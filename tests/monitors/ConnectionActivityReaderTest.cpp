#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/SockDiagConnectionTable.hpp"
#include "platform/testing/FakeTcpConnectionTable.hpp"
#include "platform/testing/LoopbackAgent.hpp"
#include "platform/testing/OtherUser.hpp"
#include "platform/testing/PrivateNetwork.hpp"
#include "shared/policy/ConnectionActivity.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix {
namespace {

using testing::eventually;
using testing::LoopbackAgent;

// An agent on the real system that has sent its model a request, looked at as the idle sweep
// looks at it, with a short idle threshold. The agent, its model and the listing live in a network
// namespace of their own where one can be made: the kernel lists every TCP socket of the
// namespace, and enough sockets held by whatever else runs on the machine can make the listing
// run out of its time, which counts the agent as busy whatever it does.
class AgentOnLoopback : public ::testing::Test {
  protected:
    bool agentShowsWork() {
        reader.beginSweep(0.1);
        return reader.treeActivity(agent.pid(), ProcessResolver(processes).childMap()) !=
               ConnectionActivityReader::TreeActivity{};
    }

    testing::PrivateNetwork network;
    LoopbackAgent agent;
    LinuxProcessTable processes;
    SockDiagConnectionTable connections;
    ConnectionActivityReader reader{processes, connections};
};

// Processes and their descriptors, none read from the system; counts every read of a process's
// descriptor table and every descriptor looked at.
class CountingProcessTable final : public ProcessTable {
  public:
    // The process has that many descriptors, the sockets last among them.
    void give(std::int32_t pid, std::size_t descriptors, std::vector<std::uint64_t> sockets = {}) {
        held_[pid] = {descriptors, std::move(sockets)};
    }

    DescriptorSockets socketInodes(std::int32_t pid, std::size_t maxDescriptors) const override {
        ++tableReads[pid];
        const auto found = held_.find(pid);
        if (found == held_.end())
            return {};
        const auto& [count, sockets] = found->second;
        DescriptorSockets read;
        read.descriptorsRead = std::min(count, maxDescriptors);
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (count - sockets.size() + i < read.descriptorsRead)
                read.inodes.push_back(sockets[i]);
        descriptorsRead += read.descriptorsRead;
        return read;
    }
    // What the reader asked this sweep, each table opened and each descriptor counting one.
    std::size_t reads() const {
        return descriptorsRead +
               std::accumulate(tableReads.begin(), tableReads.end(), std::size_t{0},
                               [](std::size_t sum, auto entry) { return sum + entry.second; });
    }
    void forget() {
        tableReads.clear();
        descriptorsRead = 0;
    }

    mutable std::map<std::int32_t, std::size_t> tableReads;
    mutable std::size_t descriptorsRead = 0;

    std::int32_t startPid() const override { return 1; }
    std::int32_t parentPid(std::int32_t) const override { return -1; }
    std::optional<std::string> executablePath(std::int32_t) const override { return {}; }
    std::optional<std::vector<std::string>> arguments(std::int32_t, std::size_t) const override {
        return {};
    }
    std::vector<std::int32_t> listPids() const override { return {}; }
    std::optional<double> cpuSeconds(std::int32_t) const override { return {}; }
    std::optional<std::uint64_t> startTime(std::int32_t) const override { return {}; }
    bool isAlive(std::int32_t) const override { return true; }
    std::optional<double> bootTime() const override { return {}; }

  private:
    std::map<std::int32_t, std::pair<std::size_t, std::vector<std::uint64_t>>> held_;
};

// One sweep's questions about agents whose CPU is quiet, while another program of the user
// waits for an answer (so every tree's descriptors are looked at).
class QuietAgents : public ::testing::Test {
  protected:
    QuietAgents() { connections.listed = std::vector<TcpConnection>{{9999, true, 1000, 5000}}; }

    CountingProcessTable processes;
    testing::FakeTcpConnectionTable connections;
    ConnectionActivityReader reader{processes, connections};
};

TEST_F(QuietAgents, EachProcessIsReadOncePerSweepHoweverManyAssertionsItsTreeCarries) {
    // An agent with three sub-agents, each process with some 4,000 descriptors, and 128
    // assertions on its processes.
    const ProcessResolver::ChildMap tree = {{100, {101, 102, 103}}};
    for (const std::int32_t pid : {100, 101, 102, 103})
        processes.give(pid, 4000);
    for (int sweep = 1; sweep <= 2; ++sweep) {
        reader.beginSweep(90);
        for (int assertion = 0; assertion < 128; ++assertion)
            EXPECT_FALSE(reader.treeActivity(100 + assertion % 4, tree).waiting);
        EXPECT_EQ(processes.tableReads,
                  (std::map<std::int32_t, std::size_t>{
                      {100, sweep}, {101, sweep}, {102, sweep}, {103, sweep}}))
            << "read once in each sweep";
        EXPECT_FALSE(reader.boundReached());
    }

    // A sub-agent waiting for its model: the whole tree is busy, without reading it again.
    processes.give(102, 4000, {9001});
    connections.listed->push_back({9001, true, 1000, 5000});
    processes.forget();
    reader.beginSweep(90);
    for (int assertion = 0; assertion < 128; ++assertion)
        EXPECT_EQ(reader.treeActivity(100 + assertion % 4, tree).waiting, assertion % 2 == 0)
            << "the tree of " << 100 + assertion % 4;
    for (const auto& [pid, reads] : processes.tableReads)
        EXPECT_EQ(reads, 1u) << pid;
}

TEST_F(QuietAgents, NoArrangementOfProcessesMakesASweepReadMoreThanItsBound) {
    struct Case {
        const char* what;
        ProcessResolver::ChildMap tree;
        std::vector<std::int32_t> asked;  // in the order the sweep asks
        std::size_t descriptorsEach;
    };
    std::vector<Case> cases;
    // Eight agents with some 4,000 descriptors each: within the bound.
    cases.push_back({"8 agents with 4000 descriptors each", {}, {1, 2, 3, 4, 5, 6, 7, 8}, 4000});
    // 128 agents of their own, each with a full descriptor table.
    Case apart{"128 agents with 4096 descriptors each", {}, {}, 4096};
    for (std::int32_t pid = 1000; pid < 1128; ++pid)
        apart.asked.push_back(pid);
    cases.push_back(apart);
    // One agent with 40,000 children without descriptors.
    Case wide{"one agent with 40,000 children", {{1000, {}}}, {1000}, 0};
    for (std::int32_t child = 2000; child < 42000; ++child)
        wide.tree[1000].push_back(child);
    cases.push_back(wide);
    // 40 agents that share one deep tree of 400 processes with 100 descriptors each.
    Case deep{"40 assertions on one chain of 400 processes", {}, {}, 100};
    for (std::int32_t pid = 1000; pid < 1399; ++pid)
        deep.tree[pid] = {pid + 1};
    for (std::int32_t pid = 1000; pid < 1400; pid += 10)
        deep.asked.push_back(pid);
    cases.push_back(deep);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        processes.forget();
        std::vector<std::int32_t> all = c.asked;
        for (const auto& [parent, children] : c.tree)
            all.insert(all.end(), children.begin(), children.end());
        for (const std::int32_t pid : all)
            processes.give(pid, c.descriptorsEach);
        // Asked last, an agent waiting for its model.
        processes.give(5000, 10, {9001});
        connections.listed =
            std::vector<TcpConnection>{{9999, true, 1000, 5000}, {9001, true, 1000, 5000}};
        reader.beginSweep(90);
        for (const std::int32_t pid : c.asked)
            EXPECT_FALSE(reader.treeActivity(pid, c.tree).waiting);
        const bool waitingSeen = reader.treeActivity(5000, c.tree).waiting;
        EXPECT_LE(processes.reads(), ConnectionActivityReader::maxReadsPerSweep);
        for (const auto& [pid, reads] : processes.tableReads)
            ASSERT_EQ(reads, 1u) << pid;
        // Past the bound the rest counts as quiet, as a table that cannot be read does.
        EXPECT_EQ(waitingSeen, !reader.boundReached());
    }
}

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

// An agent waiting for its model, looked at with another user's many sockets on the machine (of
// a real other uid): they hide none of its connections, and a listing that has no time to go
// over them all counts the agent busy, whatever its connection shows.
TEST(AgentAmongAnotherUsersSockets, ItsConnectionsAreSeenAndAListingCutShortCountsItBusy) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    LoopbackAgent agent;
    const testing::OtherUserSockets others(20000);
    const LinuxProcessTable processes;
    const ProcessResolver resolver(processes);
    const SockDiagConnectionTable connections;
    ConnectionActivityReader reader(processes, connections);
    const auto activity = [&](ConnectionActivityReader& reader, double threshold) {
        reader.beginSweep(threshold, {agent.pid()});
        return reader.treeActivity(agent.pid(), resolver.childMap());
    };
    EXPECT_TRUE(eventually([&] { return activity(reader, 3600).waiting; }));
    EXPECT_FALSE(reader.listingIncomplete());

    agent.answer();
    EXPECT_TRUE(eventually(
        [&] { return activity(reader, 0.1) == ConnectionActivityReader::TreeActivity{}; }));
    EXPECT_FALSE(reader.listingIncomplete());

    const SockDiagConnectionTable hurried(0);
    ConnectionActivityReader hurriedReader(processes, hurried);
    EXPECT_TRUE(activity(hurriedReader, 0.1).waiting);
    EXPECT_TRUE(hurriedReader.listingIncomplete());
}

// An agent's server (a dev server, a language server) that another user (a real other uid)
// sends requests to, and that answers each at once: its connections show nothing, neither the
// requests that came in nor its answers, the last word on them.
TEST(AgentServingAnotherUser, ConnectionsItsListenerTookInShowNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    const testing::AnsweringServer server;
    const testing::OtherUserClient client(server.port(), 0.05);
    const LinuxProcessTable processes;
    const ProcessResolver resolver(processes);
    const SockDiagConnectionTable connections;

    // The requests come in and are answered.
    EXPECT_TRUE(eventually([&] {
        const auto read = processes.socketInodes(server.pid(), 64).inodes;
        const auto listing = connections.connections({read.begin(), read.end()});
        return std::any_of(listing.sockets.begin(), listing.sockets.end(), [](const auto& c) {
            return c.listenerInode != 0 && c.dataReceived && c.dataSent &&
                   ConnectionActivity::receivedWithin(c, 1);
        });
    }));

    ConnectionActivityReader reader(processes, connections);
    reader.beginSweep(3600, {server.pid()});
    EXPECT_EQ(reader.treeActivity(server.pid(), resolver.childMap()),
              ConnectionActivityReader::TreeActivity{});
}

// Which of an agent's connections count, each case an agent (100, with its child 101) whose
// connection looks as if it waited for an answer (its last data sent after its last data came),
// beside another agent (300) and the machine's other sockets.
TEST_F(QuietAgents, OnlyConnectionsTheAgentOpenedCountAndOnesNotSeenCountAsWaiting) {
    const ProcessResolver::ChildMap tree = {{100, {101}}, {300, {}}};
    const auto waitingLike = [](std::uint64_t inode, std::uint64_t listener = 0,
                                std::uint64_t peer = 0) {
        TcpConnection connection{inode, true, 1000, 5000};
        connection.listenerInode = listener;
        connection.peerInode = peer;
        return connection;
    };
    TcpConnection listener{500};
    listener.listening = true;
    TcpConnection othersListener{700};
    othersListener.listening = true;
    struct Case {
        const char* what;
        std::vector<std::uint64_t> held;  // by 101
        std::vector<TcpConnection> listed;
        bool complete;
        bool waiting;
    };
    const Case cases[] = {
        {"taken in by its own listener",
         {500, 501},
         {listener, waitingLike(501, 500)},
         true,
         false},
        {"taken in by another agent's listener",
         {601},
         {othersListener, waitingLike(601, 700)},
         true,
         true},
        {"opened by the agent, beside its listener",
         {500, 502},
         {listener, waitingLike(502)},
         true,
         true},
        {"to another socket of the agent", {503, 504}, {waitingLike(503, 0, 504)}, true, false},
        {"to another agent's socket", {505}, {waitingLike(505, 0, 701)}, true, true},
        {"its listener alone", {500}, {listener}, true, false},
        {"a socket that is no TCP socket, listing whole", {800}, {}, true, false},
        {"a socket the listing cut short did not come to", {800}, {}, false, true},
        {"a socket the listing cut short came to, answered",
         {506},
         {{506, true, 5000, 1000}},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        processes.give(101, 8, c.held);
        processes.give(300, 8, {700, 701});
        connections.listed = c.listed;
        connections.complete = c.complete;
        reader.beginSweep(1, {100, 300});
        EXPECT_EQ(reader.treeActivity(100, tree).waiting, c.waiting);
        EXPECT_EQ(reader.listingIncomplete(), !c.complete);
        EXPECT_EQ(connections.asked.count(701), 1u) << "every agent's sockets, listed together";
    }
}

}  // namespace
}  // namespace velantrix
