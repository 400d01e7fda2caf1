// What the idle sweep's look at an agent's connections costs the daemon's main loop, next to
// the process-tree read every sweep makes anyway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"
#include "bench/system/Figures.hpp"
#include "bench/system/Samples.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/SockDiagConnectionTable.hpp"
#include "platform/testing/SpawnedShell.hpp"

namespace velantrix::bench {
namespace {

// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

void waitReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10000) != 1)
        throw std::runtime_error("the stand-in agent did not talk to its model");
}

// An agent's process tree on this machine: a shell, and below it bash holding one connection to
// a "model" on loopback and 32 other descriptors, with 8 children that hold all of them too.
// Once its request has been answered, while another program of the user waits for an answer of
// its own, the sweep must look at every process and descriptor of the tree.
class QuietAgent {
  public:
    QuietAgent() {
        model_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if (::bind(model_.fd, raw, length) != 0 || ::listen(model_.fd, 1) != 0 ||
            ::getsockname(model_.fd, raw, &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        shell_ = std::make_unique<testing::SpawnedShell>(
            "bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1; for fd in $(seq 10 41); do eval \"exec "
            "$fd</dev/null\"; done; printf request >&3; for i in 1 2 3 4 5 6 7 8; do sleep 600 & "
            "done; cat <&3 >/dev/null' bash \"$1\"; :",
            std::vector<std::string>{"sh", std::to_string(ntohs(address.sin_port))});
        waitReadable(model_.fd);
        connection_.fd = ::accept4(model_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        waitReadable(connection_.fd);
        char request[16];
        if (::read(connection_.fd, request, sizeof request) <= 0)
            throw std::runtime_error("the stand-in agent sent no request");
        // The other program (this one) connects too and waits for an answer that never comes.
        other_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(other_.fd, raw, length) != 0 || ::write(other_.fd, "request", 7) != 7)
            throw std::runtime_error("cannot connect to the stand-in model");
        otherServed_.fd = ::accept4(model_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    void answer() {
        if (::write(connection_.fd, "answer", 6) != 6)
            throw std::runtime_error("cannot answer the stand-in agent");
    }
    std::int32_t pid() const { return shell_->pid(); }

  private:
    Descriptor model_;
    Descriptor connection_;
    Descriptor other_;
    Descriptor otherServed_;
    std::unique_ptr<testing::SpawnedShell> shell_;
};

}  // namespace

void measureSweepCost(const BenchOptions& options, ResultTable& table) {
    QuietAgent agent;
    const LinuxProcessTable processes;
    const SockDiagConnectionTable connections;
    ConnectionActivityReader reader(processes, connections);
    const ProcessResolver resolver(processes);
    // A short idle threshold: the answer is soon older than it, and the agent then shows no
    // work, so every process and socket of its tree is looked at.
    constexpr double threshold = 0.05;
    const auto showsWork = [&] {
        reader.beginSweep(threshold);
        return reader.treeShowsWork(agent.pid(), resolver.childMap());
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all children started
    if (!showsWork())
        throw std::runtime_error("the waiting agent does not count as busy");
    agent.answer();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (showsWork())
        throw std::runtime_error("the answered agent still counts as busy");

    Samples treeRead;
    Samples check;
    for (int round = 0; round < options.sweepRounds; ++round) {
        const double start = nowMilliseconds();
        const auto childMap = resolver.childMap();
        treeRead.add(millisecondsSince(start));
        const double checkStart = nowMilliseconds();
        reader.beginSweep(threshold);
        reader.treeShowsWork(agent.pid(), childMap);
        check.add(millisecondsSince(checkStart));
    }
    // The sweep reads every process's entry under /proc anyway; looking at an agent's
    // connections may cost at most as much again.
    const double ratio = check.median() / treeRead.median();
    table.add({"sweep: connections of a quiet agent", "<= 2x the sweep's process-tree read",
               milliseconds(treeRead.median()) + " (process tree)",
               milliseconds(check.median()) + " = " + fixed(ratio, 2) + "x", ratio <= 2.0});
}

}  // namespace velantrix::bench
