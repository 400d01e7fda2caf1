// Cost of the idle sweep's look at an agent's connections on the running system: one listing of
// the agent's TCP connections among the sockets of its control group (sock_diag), alone and with
// 500,000 sockets of another user in a group of its own present, and the TCP sockets among one
// process's descriptors.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/SockDiagConnectionTable.hpp"
#include "platform/testing/OtherUser.hpp"

namespace velantrix {
namespace {

// The TCP sockets of this process, as the sweep reads an agent's.
std::unordered_set<std::uint64_t> ownSockets() {
    const auto read = LinuxProcessTable().tcpSocketInodes(LinuxProcessTable::currentPid(), 4096);
    return {read.inodes.begin(), read.inodes.end()};
}

// This process's control group, as the sweep asks for an agent's.
std::vector<std::uint64_t> ownGroups() {
    const auto group = LinuxProcessTable().cgroupId(LinuxProcessTable::currentPid());
    return group ? std::vector<std::uint64_t>{*group} : std::vector<std::uint64_t>{};
}

// An agent's few TCP sockets: a listener on loopback and a connection to it (both ends).
class AgentSockets {
  public:
    AgentSockets() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || client_ < 0 || ::bind(listener_, raw, length) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, raw, &length) != 0 ||
            ::connect(client_, raw, length) != 0 ||
            (server_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
            throw std::runtime_error("cannot connect on loopback");
    }
    ~AgentSockets() {
        for (const int fd : {listener_, client_, server_})
            if (fd >= 0)
                ::close(fd);
    }
    AgentSockets(const AgentSockets&) = delete;
    AgentSockets& operator=(const AgentSockets&) = delete;

  private:
    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
};

void listAgentConnections(benchmark::State& state, std::size_t othersSockets) {
    std::unique_ptr<testing::OtherUserSockets> others;
    if (othersSockets > 0) {
        if (::geteuid() != 0) {
            state.SkipWithError("acting as another user needs root");
            return;
        }
        // Another user's sockets, spread over processes each as large as the descriptor limit.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        others = std::make_unique<testing::OtherUserSockets>(othersSockets);
    }
    const AgentSockets agent;
    const auto sockets = ownSockets();
    const auto groups = ownGroups();
    const SockDiagConnectionTable table;
    std::size_t incomplete = 0;
    std::size_t looked = 0;
    for (auto _ : state) {
        const auto listing = table.connections(sockets, groups);
        incomplete += listing.complete ? 0 : 1;
        looked = listing.looked;
        benchmark::DoNotOptimize(listing.sockets);
    }
    // A listing cut short counts the agent busy: with the others present, none may be. The
    // sockets the kernel handed over: the others' stay in it.
    state.counters["cut short"] = static_cast<double>(incomplete);
    state.counters["sockets handed over"] = static_cast<double>(looked);
}
BENCHMARK_CAPTURE(listAgentConnections, alone, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(listAgentConnections, among500000SocketsOfAnotherUser, 500000)
    ->Unit(benchmark::kMillisecond);

// This process holding as many descriptors as the argument, one in four a TCP socket.
void tcpSocketInodesOfOneProcess(benchmark::State& state) {
    std::vector<int> open;
    for (int i = 0; i < state.range(0); ++i)
        open.push_back(i % 4 == 0 ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)
                                  : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const LinuxProcessTable table;
    const std::int32_t self = LinuxProcessTable::currentPid();
    for (auto _ : state)
        benchmark::DoNotOptimize(table.tcpSocketInodes(self, 4096).inodes);
    for (const int fd : open)
        ::close(fd);
}
BENCHMARK(tcpSocketInodesOfOneProcess)->Arg(40)->Arg(400);

}  // namespace
}  // namespace velantrix
