#include "platform/testing/PrivateNetwork.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velantrix::testing {
namespace {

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
    if (::unshare(CLONE_NEWNET) != 0) {
        ::close(original);
        return;
    }
    original_ = original;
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
