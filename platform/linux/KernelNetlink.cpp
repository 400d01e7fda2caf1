/*
 * Builds netlink messages addressed to the kernel and sends them. sendRequestToKernel prefixes the
 * request bytes with an nlmsghdr and passes the whole buffer to sendToKernel, which sends it with
 * sendto.
 */
#include "platform/linux/KernelNetlink.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace velantrix {

bool sendToKernel(int fd, const void* message, std::size_t length) {
    // A zeroed address has nl_pid 0, which is the kernel's own address.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >=
           0;
}

bool sendRequestToKernel(int fd, std::uint16_t type, std::uint16_t flags, std::uint32_t sequence,
                         const void* request, std::size_t length) {
    // NLMSG_LENGTH adds the aligned header size, so the payload is copied in at NLMSG_HDRLEN.
    std::vector<unsigned char> message(NLMSG_LENGTH(length));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(message.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + NLMSG_HDRLEN, request, length);
    return sendToKernel(fd, message.data(), message.size());
}

}  // namespace velantrix
