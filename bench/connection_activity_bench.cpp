// Cost of the idle sweep's look at an agent's connections on the running system: one listing of
// the user's TCP connections (sock_diag), and the sockets among one process's descriptors.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/SockDiagConnectionTable.hpp"

namespace velantrix {
namespace {

void listConnections(benchmark::State& state) {
    const SockDiagConnectionTable table;
    for (auto _ : state)
        benchmark::DoNotOptimize(table.connections());
}
BENCHMARK(listConnections);

// This process holding as many descriptors as the argument, one in four a socket.
void socketInodesOfOneProcess(benchmark::State& state) {
    std::vector<int> open;
    for (int i = 0; i < state.range(0); ++i)
        open.push_back(i % 4 == 0 ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)
                                  : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const LinuxProcessTable table;
    const std::int32_t self = LinuxProcessTable::currentPid();
    for (auto _ : state)
        benchmark::DoNotOptimize(table.socketInodes(self, 4096).inodes);
    for (const int fd : open)
        ::close(fd);
}
BENCHMARK(socketInodesOfOneProcess)->Arg(40)->Arg(400);

}  // namespace
}  // namespace velantrix
