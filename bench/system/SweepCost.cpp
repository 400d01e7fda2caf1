// What the idle sweep's look at an agent's connections costs (on a background thread of the
// daemon), next to the process-tree read every sweep makes anyway on its main loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"
#include "bench/system/Figures.hpp"
#include "bench/system/Samples.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/SockDiagConnectionTable.hpp"
#include "platform/testing/LoopbackAgent.hpp"
#include "platform/testing/OtherUser.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIResponse.hpp"

namespace velantrix::bench {
namespace {

// Another program of the user (this one) waiting for an answer of its own from the same model,
// which never comes.
class WaitingClient {
  public:
    explicit WaitingClient(std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::write(fd_, "request", 7) != 7)
            throw std::runtime_error("cannot connect to the stand-in model");
    }
    ~WaitingClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    WaitingClient(const WaitingClient&) = delete;
    WaitingClient& operator=(const WaitingClient&) = delete;

  private:
    int fd_;
};

// The daemon answering while it sweeps an agent that waits for its model four times a second,
// each sweep looking at the agent's connections: an acquire (and its release) and a status
// straight over the command socket, each within 50 ms at the slowest, as the main loop never
// waits for a look.
void measureAnswersWhileSweeping(const std::string& binaryDir, const BenchOptions& options,
                                 const std::string& beside, ResultTable& table) {
    const testing::LoopbackAgent agent;
    BenchedSystem system(binaryDir, {{"VELANTRIX_IDLE_SWEEP_SECONDS", "0.25"}});
    CLIRequest held = BenchedSystem::acquireRequest("bench:waiting-agent");
    held.pid = agent.pid();
    if (!system.request(held).ok)
        throw std::runtime_error("the daemon refused to hold the waiting agent");
    // The first sweeps sample the agent's CPU; every one after looks at its connections.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    CLIRequest status;
    status.op = CLIRequest::Op::status;
    Samples acquires;
    Samples statuses;
    for (int round = 0; round < options.sweepRounds; ++round) {
        acquires.add(acquireRoundTrip(system.commandSocket(), "bench:while-sweeping"));
        const double start = nowMilliseconds();
        const CLIResponse answer = system.request(status);
        statuses.add(millisecondsSince(start));
        if (!answer.ok)
            throw std::runtime_error("the daemon refused a status while sweeping");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const CLIResponse last = system.request(status);
    if (!last.statusJSON || last.statusJSON->find("bench:waiting-agent") == std::string::npos)
        throw std::runtime_error("the waiting agent was released while it waited");
    const auto add = [&](const std::string& figure, const Samples& measured) {
        const double slowest = measured.percentile(1.0);
        table.add({figure + beside, "slowest <= 50 ms",
                   milliseconds(measured.median()) + " (median)", milliseconds(slowest),
                   slowest <= 50});
    };
    add("sweeping: acquire answered", acquires);
    add("sweeping: status answered", statuses);
}

}  // namespace

void measureSweepCost(const std::string& binaryDir, const BenchOptions& options,
                      ResultTable& table) {
    // An agent's tree: a shell, bash with its connection and 32 other descriptors, and 8
    // children holding them all.
    testing::LoopbackAgent agent(32, 8);
    const auto processes = std::make_shared<const LinuxProcessTable>();
    const auto connections = std::make_shared<const SockDiagConnectionTable>();
    const ConnectionActivityReader reader(processes, connections);
    const ProcessResolver resolver(*processes);
    // A short idle threshold: the answer is soon older than it, and the agent then shows no
    // work. Every process and descriptor of the agent's tree is looked at, while another
    // connection of the user waits meanwhile.
    constexpr double threshold = 0.05;
    const auto showsWork = [&] {
        const auto look = reader.look({agent.pid()}, resolver.childMap(), threshold);
        return look.trees.at(agent.pid()) != ConnectionActivityReader::TreeActivity{};
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all children started
    if (!showsWork())
        throw std::runtime_error("the waiting agent does not count as busy");
    agent.answer();
    const WaitingClient other(agent.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (showsWork())
        throw std::runtime_error("the answered agent still counts as busy");

    // The agent's processes, each carrying its share of 128 assertions (sub-agents, background
    // shells): the sweep asks about each of them.
    std::vector<std::int32_t> treeMembers{agent.pid()};
    {
        const auto childMap = resolver.childMap();
        for (std::size_t i = 0; i < treeMembers.size(); ++i)
            if (const auto found = childMap.find(treeMembers[i]); found != childMap.end())
                treeMembers.insert(treeMembers.end(), found->second.begin(), found->second.end());
    }
    constexpr int assertions = 128;
    // The TCP sockets of the agent's tree and their groups, which the look lists once a sweep.
    std::unordered_set<std::uint64_t> agentSockets;
    std::vector<std::uint64_t> agentGroups;
    for (const std::int32_t member : treeMembers) {
        const auto read =
            processes->tcpSocketInodes(member, ConnectionActivityReader::maxReadsPerLook);
        agentSockets.insert(read.inodes.begin(), read.inodes.end());
        if (const auto group = processes->cgroupId(member);
            group && std::find(agentGroups.begin(), agentGroups.end(), *group) == agentGroups.end())
            agentGroups.push_back(*group);
    }

    // The rounds, with what else the machine holds named in the figures.
    const auto measure = [&](const std::string& beside) {
        Samples treeRead;
        Samples tableRead;
        Samples check;
        Samples manyChecks;
        for (int round = 0; round < options.sweepRounds; ++round) {
            const double start = nowMilliseconds();
            const auto childMap = resolver.childMap();
            treeRead.add(millisecondsSince(start));
            const double tableStart = nowMilliseconds();
            if (!connections->connections(agentSockets, agentGroups).complete)
                throw std::runtime_error("the agent's TCP connections cannot all be listed");
            tableRead.add(millisecondsSince(tableStart));
            const double checkStart = nowMilliseconds();
            if (reader.look({agent.pid()}, childMap, threshold).unlistedTrees > 0)
                throw std::runtime_error("the look at the agent was cut short");
            check.add(millisecondsSince(checkStart));
            const double manyStart = nowMilliseconds();
            std::vector<std::int32_t> asked;
            for (int i = 0; i < assertions; ++i)
                asked.push_back(treeMembers[static_cast<std::size_t>(i) % treeMembers.size()]);
            reader.look(asked, childMap, threshold);
            manyChecks.add(millisecondsSince(manyStart));
        }
        // The sweep reads every process's entry under /proc anyway. Looking at an agent's
        // connections asks the kernel for the agent's TCP connections once a sweep, a walk over
        // every socket of the machine in the kernel whose cost grows with the machine's memory
        // and, a little, with what others hold, which stays in the kernel; beside that, the
        // descriptors of the agent's tree may cost at most as much as the process-tree read, also
        // when the tree carries many assertions (each process's descriptors are read once a
        // look).
        const double floor = treeRead.median() + tableRead.median();
        const std::string floorText = milliseconds(treeRead.median()) + " + " +
                                      milliseconds(tableRead.median()) +
                                      " (process tree + TCP table)";
        const auto add = [&](const std::string& figure, const Samples& measured) {
            const double ratio = measured.median() / floor;
            table.add({figure + beside, "<= process-tree read + TCP table read", floorText,
                       milliseconds(measured.median()) + " = " + fixed(ratio, 2) + "x",
                       ratio <= 1.0});
        };
        add("sweep: connections of a quiet agent", check);
        add("sweep: 128 quiet assertions in that agent's tree", manyChecks);
        measureAnswersWhileSweeping(binaryDir, options, beside, table);
    };
    measure("");
    // The same while another user holds 500,000 sockets (their processes as large as the
    // descriptor limit lets them be, in a control group of their own as systemd puts a user),
    // which the kernel goes over without handing any over.
    if (::geteuid() == 0) {
        const testing::OtherUserSockets others(500000);
        measure(", 500,000 sockets of another user");
    }
}

}  // namespace velantrix::bench
