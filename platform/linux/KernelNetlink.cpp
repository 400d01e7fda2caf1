#include "platform/linux/KernelNetlink.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

namespace velantrix {

bool sendToKernel(int fd, const void* message, std::size_t length) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >=
           0;
}

}  // namespace velantrix
