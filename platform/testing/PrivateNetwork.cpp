#include "platform/testing/PrivateNetwork.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace velantrix::testing {
namespace {

// The size of the TCP connection table of the thread's network namespace; the kernel shows a
// namespace that shares the machine's table by the machine's size made negative.
constexpr const char* connectionTableSize = "/proc/sys/net/ipv4/tcp_ehash_entries";
// The size of the table a namespace made from the thread's next gets of its own (0: it shares).
constexpr const char* childConnectionTableSize = "/proc/sys/net/ipv4/tcp_child_ehash_entries";

std::optional<long> readNumber(const char* path) {
    std::ifstream in(path);
    long value = 0;
    if (!(in >> value))
        return std::nullopt;
    return value;
}

bool writeNumber(const char* path, long value) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(value);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
    const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0)
        return;
    const std::optional<long> machineTableSize = readNumber(connectionTableSize);
    if (::unshare(CLONE_NEWNET) != 0) {
        ::close(original);
        return;
    }
    original_ = original;
    // By default every namespace keeps its TCP connections in the machine's one table, and a
    // listing of one namespace's sockets walks the others' as well: a flood of a few hundred
    // thousand sockets in another namespace took a listing here from 5 ms to over 100 ms. A
    // namespace made from this first one gets a table of its own, as large as the machine's
    // (Linux 6.1 on); the first one goes once left. Where that cannot be had, the first one serves.
    if (machineTableSize && *machineTableSize != 0 &&
        writeNumber(childConnectionTableSize, std::labs(*machineTableSize)))
        (void)::unshare(CLONE_NEWNET);
    if (!bringLoopbackUp()) {
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
        original_ = -1;
    }
}

PrivateNetwork::~PrivateNetwork() {
    if (original_ < 0)
        return;
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
}

}  // namespace velantrix::testing
