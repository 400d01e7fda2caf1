#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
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
        return reader.look({agent.pid()}, ProcessResolver(*processes).childMap(), 0.1)
                   .trees.at(agent.pid()) != ConnectionActivityReader::TreeActivity{};
    }

    testing::PrivateNetwork network;
    LoopbackAgent agent;
    std::shared_ptr<const LinuxProcessTable> processes = std::make_shared<LinuxProcessTable>();
    ConnectionActivityReader reader{processes, std::make_shared<SockDiagConnectionTable>()};
};

// Processes and their descriptors, none read from the system; counts every read of a process's
// descriptor table and every descriptor looked at. Each process is in control group 7 unless the
// test puts it in another, or in none that can be told.
class CountingProcessTable final : public ProcessTable {
  public:
    // The process has that many descriptors, the TCP sockets last among them.
    void give(std::int32_t pid, std::size_t descriptors, std::vector<std::uint64_t> sockets = {}) {
        held_[pid] = {descriptors, std::move(sockets)};
    }

    DescriptorSockets tcpSocketInodes(std::int32_t pid, std::size_t maxDescriptors) const override {
        ++tableReads[pid];
        const auto found = held_.find(pid);
        if (found == held_.end())
            return {};
        const auto& [count, sockets] = found->second;
        DescriptorSockets read;
        read.descriptorsRead = std::min(count, maxDescriptors);
        read.whole = count <= maxDescriptors;
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (count - sockets.size() + i < read.descriptorsRead)
                read.inodes.push_back(sockets[i]);
        descriptorsRead += read.descriptorsRead;
        return read;
    }
    std::optional<std::uint64_t> cgroupId(std::int32_t pid) const override {
        const auto found = groups.find(pid);
        return found == groups.end() ? std::optional<std::uint64_t>(7) : found->second;
    }
    // What the reader asked this look, each table opened and each descriptor counting one.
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
    std::map<std::int32_t, std::optional<std::uint64_t>> groups;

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

// Looks at agents whose CPU is quiet, while another program of the user waits for an answer.
class QuietAgents : public ::testing::Test {
  protected:
    QuietAgents() { connections->listed = std::vector<TcpConnection>{{9999, true, 1000, 5000}}; }

    ConnectionActivityReader::Look look(const std::vector<std::int32_t>& pids,
                                        const ProcessResolver::ChildMap& tree,
                                        double threshold = 90) {
        return reader.look(pids, tree, threshold);
    }

    std::shared_ptr<CountingProcessTable> processes = std::make_shared<CountingProcessTable>();
    std::shared_ptr<testing::FakeTcpConnectionTable> connections =
        std::make_shared<testing::FakeTcpConnectionTable>();
    ConnectionActivityReader reader{processes, connections};
};

TEST_F(QuietAgents, EachProcessIsReadOnceALookHoweverManyAssertionsItsTreeCarries) {
    // An agent with three sub-agents, each process with some 4,000 descriptors, and 128
    // assertions on its processes.
    const ProcessResolver::ChildMap tree = {{100, {101, 102, 103}}};
    for (const std::int32_t pid : {100, 101, 102, 103})
        processes->give(pid, 4000);
    std::vector<std::int32_t> asked;
    for (int assertion = 0; assertion < 128; ++assertion)
        asked.push_back(100 + assertion % 4);
    for (int round = 1; round <= 2; ++round) {
        const auto seen = look(asked, tree);
        for (const std::int32_t pid : {100, 101, 102, 103})
            EXPECT_FALSE(seen.trees.at(pid).waiting);
        EXPECT_EQ(processes->tableReads,
                  (std::map<std::int32_t, std::size_t>{
                      {100, round}, {101, round}, {102, round}, {103, round}}))
            << "read once in each look";
        EXPECT_EQ(seen.unreadTrees, 0u);
    }

    // A sub-agent waiting for its model: the trees that hold it are busy.
    processes->give(102, 4000, {9001});
    connections->listed->push_back({9001, true, 1000, 5000});
    processes->forget();
    const auto seen = look(asked, tree);
    for (const std::int32_t pid : {100, 101, 102, 103})
        EXPECT_EQ(seen.trees.at(pid).waiting, pid == 100 || pid == 102) << "the tree of " << pid;
    for (const auto& [pid, reads] : processes->tableReads)
        EXPECT_EQ(reads, 1u) << pid;
    EXPECT_EQ(connections->listings, 1) << "one listing a look, none while no TCP socket is held";
}

TEST_F(QuietAgents, NoArrangementOfProcessesMakesALookReadMoreThanItsBoundAndTheUnreadAreBusy) {
    struct Case {
        const char* what;
        ProcessResolver::ChildMap tree;
        std::vector<std::int32_t> asked;
        std::size_t descriptorsEach;
        bool pastTheBound;
    };
    std::vector<Case> cases;
    // Eight agents with some 4,000 descriptors each: within the bound.
    cases.push_back(
        {"8 agents with 4000 descriptors each", {}, {1, 2, 3, 4, 5, 6, 7, 8}, 4000, false});
    // 128 agents of their own, each with a full descriptor table.
    Case apart{"128 agents with 4096 descriptors each", {}, {}, 4096, true};
    for (std::int32_t pid = 1000; pid < 1128; ++pid)
        apart.asked.push_back(pid);
    cases.push_back(apart);
    // One agent with 40,000 children without descriptors.
    Case wide{"one agent with 40,000 children", {{1000, {}}}, {1000}, 0, false};
    for (std::int32_t child = 2000; child < 42000; ++child)
        wide.tree[1000].push_back(child);
    cases.push_back(wide);
    // 40 agents that share one deep tree of 400 processes with 100 descriptors each.
    Case deep{"40 assertions on one chain of 400 processes", {}, {}, 100, false};
    for (std::int32_t pid = 1000; pid < 1399; ++pid)
        deep.tree[pid] = {pid + 1};
    for (std::int32_t pid = 1000; pid < 1400; pid += 10)
        deep.asked.push_back(pid);
    cases.push_back(deep);
    // One agent holding a million descriptors.
    cases.push_back({"one agent with a million descriptors", {}, {1000}, 1000000, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        processes->forget();
        std::vector<std::int32_t> all = c.asked;
        for (const auto& [parent, children] : c.tree)
            all.insert(all.end(), children.begin(), children.end());
        for (const std::int32_t pid : all)
            processes->give(pid, c.descriptorsEach);
        // Asked last, an agent waiting for its model.
        processes->give(90000, 10, {9001});
        connections->listed =
            std::vector<TcpConnection>{{9999, true, 1000, 5000}, {9001, true, 1000, 5000}};
        std::vector<std::int32_t> asked = c.asked;
        asked.push_back(90000);
        const auto seen = look(asked, c.tree);
        EXPECT_LE(processes->reads(), ConnectionActivityReader::maxReadsPerLook);
        for (const auto& [pid, reads] : processes->tableReads)
            ASSERT_EQ(reads, 1u) << pid;
        // A tree not read whole counts as busy, never as quiet; the waiting agent is busy
        // either way.
        EXPECT_TRUE(seen.trees.at(90000).waiting);
        for (const std::int32_t pid : c.asked)
            EXPECT_EQ(seen.trees.at(pid).waiting, seen.trees.at(pid).unseen) << pid;
        EXPECT_EQ(seen.unreadTrees > 0, c.pastTheBound);
    }
}

// Groups of the processes holding TCP sockets are those the listing looks among; where one of
// them cannot be told, it looks among every socket.
TEST_F(QuietAgents, TheListingLooksAmongTheGroupsOfTheProcessesHoldingTcpSockets) {
    const ProcessResolver::ChildMap tree = {{100, {101, 102}}, {200, {}}};
    processes->give(100, 8, {9001});
    processes->give(101, 8, {9002});
    processes->give(102, 8);  // no TCP socket: its group is not asked about
    processes->give(200, 8, {9003});
    processes->groups = {{101, 8}, {102, 9}, {200, 8}};
    look({100, 200}, tree);
    EXPECT_EQ(connections->asked, (std::unordered_set<std::uint64_t>{9001, 9002, 9003}));
    std::sort(connections->groupsAsked.begin(), connections->groupsAsked.end());
    EXPECT_EQ(connections->groupsAsked, (std::vector<std::uint64_t>{7, 8}));

    processes->groups[200] = std::nullopt;
    look({100, 200}, tree);
    EXPECT_TRUE(connections->groupsAsked.empty()) << "a group not told: every socket";

    // Nothing listed for trees without a TCP socket.
    connections->listings = 0;
    EXPECT_FALSE(look({102}, tree).listed);
    EXPECT_EQ(connections->listings, 0);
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

// An agent waiting for its model, looked at with another user's many sockets (of a real other
// uid, in a control group of their own where one can be made) in its network namespace: they hide
// none of its connections, and a listing that has no time to go over them all counts it busy,
// whatever its connection shows, but never an agent whose only sockets are Unix ones (a socket
// pair to its child, as a Node agent holds for its MCP servers).
TEST(AgentAmongAnotherUsersSockets, ItsConnectionsAreSeenAndAListingCutShortCountsOnlyTcpUnseen) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    const testing::PrivateNetwork network;
    LoopbackAgent agent;
    const testing::OtherUserSockets others(20000);
    const auto processes = std::make_shared<const LinuxProcessTable>();
    const ProcessResolver resolver(*processes);
    const ConnectionActivityReader reader(processes, std::make_shared<SockDiagConnectionTable>());
    const auto activity = [&](const ConnectionActivityReader& reader, std::int32_t pid,
                              double threshold) {
        return reader.look({pid}, resolver.childMap(), threshold).trees.at(pid);
    };
    EXPECT_TRUE(eventually([&] { return activity(reader, agent.pid(), 3600).waiting; }));
    EXPECT_FALSE(activity(reader, agent.pid(), 3600).unseen);

    agent.answer();
    EXPECT_TRUE(eventually([&] {
        return activity(reader, agent.pid(), 0.1) == ConnectionActivityReader::TreeActivity{};
    }));

    const ConnectionActivityReader hurried(processes, std::make_shared<SockDiagConnectionTable>(0));
    const auto cut = activity(hurried, agent.pid(), 0.1);
    EXPECT_TRUE(cut.waiting);
    EXPECT_TRUE(cut.unseen);

    // A quiet agent holding a Unix socket pair to its child: nothing for a listing to see.
    const testing::UnixPairAgent unixAgent;
    EXPECT_EQ(activity(hurried, unixAgent.pid(), 0.1), ConnectionActivityReader::TreeActivity{});
}

// An agent's server (a dev server, a language server) that another user (a real other uid)
// sends requests to, and that answers each at once: its connections show nothing, neither the
// requests that came in nor its answers, the last word on them.
TEST(AgentServingAnotherUser, ConnectionsItsListenerTookInShowNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    const testing::PrivateNetwork network;
    const testing::AnsweringServer server;
    const testing::OtherUserClient client(server.port(), 0.05);
    const auto processes = std::make_shared<const LinuxProcessTable>();
    const ProcessResolver resolver(*processes);
    const auto connections = std::make_shared<const SockDiagConnectionTable>();

    // The requests come in and are answered.
    EXPECT_TRUE(eventually([&] {
        const auto read = processes->tcpSocketInodes(server.pid(), 64).inodes;
        const auto listing = connections->connections({read.begin(), read.end()}, {});
        return std::any_of(listing.sockets.begin(), listing.sockets.end(), [](const auto& c) {
            return c.listenerInode != 0 && c.dataReceived && c.dataSent &&
                   ConnectionActivity::receivedWithin(c, 1);
        });
    }));

    const ConnectionActivityReader reader(processes, connections);
    EXPECT_EQ(reader.look({server.pid()}, resolver.childMap(), 3600).trees.at(server.pid()),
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
        bool unseen = false;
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
        {"a TCP socket not connected, listing whole", {800}, {}, true, false},
        {"a socket the listing cut short did not come to", {800}, {}, false, true, true},
        {"a socket the listing cut short came to, answered",
         {506},
         {{506, true, 5000, 1000}},
         false,
         false},
        {"no TCP socket at all, listing cut short", {}, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        processes->give(101, 8, c.held);
        processes->give(300, 8, {700, 701});
        connections->listed = c.listed;
        connections->complete = c.complete;
        const auto seen = look({100, 300}, tree, 1);
        EXPECT_EQ(seen.trees.at(100).waiting, c.waiting);
        EXPECT_EQ(seen.trees.at(100).unseen, c.unseen);
        EXPECT_EQ(connections->asked.count(701), 1u) << "every agent's sockets, listed together";
    }
}

}  // namespace
}  // namespace velantrix
