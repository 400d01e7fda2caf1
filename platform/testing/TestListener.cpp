/*
 * Listens on a Unix stream socket at a path and accepts connections with close-on-exec set. It
 * records each accepted descriptor, so the destructor closes those that closeAccepted has not.
 */
#include "platform/testing/TestListener.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velantrix::testing {

TestListener::TestListener(const std::string& path) {
    sockaddr_un address{};
    // sun_path needs room for the terminating zero, so a path of sizeof sun_path bytes or more is
    // rejected.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
        // errno is read before close, which could overwrite it.
        const std::string reason = std::strerror(errno);
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("cannot listen at " + path + ": " + reason);
    }
}

TestListener::~TestListener() {
    for (const int fd : accepted_)
        ::close(fd);
    if (fd_ >= 0)
        ::close(fd_);
}

int TestListener::releaseListening() {
    const int fd = fd_;
    // Clearing fd_ keeps the destructor from closing the caller's descriptor; accept() then fails
    // with -1.
    fd_ = -1;
    return fd;
}

int TestListener::accept() {
    for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted_.push_back(fd);
            return fd;
        }
        if (errno != EINTR)
            return -1;
    }
}

void TestListener::closeAccepted(int fd) {
    const auto it = std::find(accepted_.begin(), accepted_.end(), fd);
    // Descriptors that accept() did not return are left untouched.
    if (it == accepted_.end())
        return;
    accepted_.erase(it);
    ::close(fd);
}

}  // namespace velantrix::testing
