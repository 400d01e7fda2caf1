/*
 * Binds a Unix datagram socket at a path and lets a test wait for single datagrams on it. The
 * destructor closes the socket and unlinks the path so the path can be bound again.
 */
#include "platform/testing/FakeNotifySocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velantrix::testing {

FakeNotifySocket::FakeNotifySocket(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    if (path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path_);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close, which may change it.
        const std::string reason = std::strerror(errno);
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("cannot bind a datagram socket at " + path_ + ": " + reason);
    }
}

FakeNotifySocket::~FakeNotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

std::optional<std::string> FakeNotifySocket::receive(double limitSeconds) {
    pollfd ready{fd_, POLLIN, 0};
    int polled;
    // The limit is turned into milliseconds, so 0.5 s waits 500 ms. poll is restarted when a
    // signal interrupts it.
    do
        polled = ::poll(&ready, 1, static_cast<int>(limitSeconds * 1000));
    while (polled < 0 && errno == EINTR);
    if (polled <= 0)
        return std::nullopt;
    // A datagram longer than 4096 bytes comes back cut to that size, because recv discards the
    // rest.
    std::vector<char> buffer(4096);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0)
        return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace velantrix::testing
