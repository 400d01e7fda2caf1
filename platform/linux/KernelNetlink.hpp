#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

namespace velantrix {

// Sends one netlink message to the kernel on a netlink socket; false when it could not be sent.
bool sendToKernel(int fd, const void* message, std::size_t length);

// Sends one request to the kernel: a netlink header of the given type, flags and sequence
// number, then the request's bytes (a record, and any attributes after it). False when it could
// not be sent.
bool sendRequestToKernel(int fd, std::uint16_t type, std::uint16_t flags, std::uint32_t sequence,
                         const void* request, std::size_t length);

// The same with a request record alone.
template <typename Request>
bool sendRequestToKernel(int fd, std::uint16_t type, std::uint16_t flags, std::uint32_t sequence,
                         const Request& request) {
    struct {
        nlmsghdr header;
        Request request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = flags;
    message.header.nlmsg_seq = sequence;
    message.request = request;
    return sendToKernel(fd, &message, sizeof message);
}

}  // namespace velantrix
