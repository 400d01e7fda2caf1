/*
 * Plays the model end of a loopback connection. The constructor listens on a port the kernel
 * picks, starts the shell with that port, and returns only after it has accepted the shell's
 * connection and read its request. answer() then writes on that connection, and the destructor
 * releases the shell before it closes both sockets.
 */
#include "platform/testing/LoopbackAgent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velantrix::testing {
namespace {

void waitReadable(int fd, const char* what) {
    pollfd entry{fd, POLLIN, 0};
    // Waits at most 10 s; a timeout and a poll error both throw with `what`.
    if (::poll(&entry, 1, 10000) != 1)
        throw std::runtime_error(what);
}

}  // namespace

LoopbackAgent::LoopbackAgent(int extraDescriptors, int children) {
    model_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    // The port is left at zero so that bind picks one, which getsockname then writes back into
    // address.
    if (model_ < 0 || ::bind(model_, raw, length) != 0 || ::listen(model_, 4) != 0 ||
        ::getsockname(model_, raw, &length) != 0) {
        if (model_ >= 0)
            ::close(model_);
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    shell_ = std::make_unique<SpawnedShell>(
        "bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1; for fd in $(seq 10 $((9 + $2))); do eval "
        "\"exec $fd</dev/null\"; done; printf request >&3; for i in $(seq 1 $3); do sleep 600 & "
        "done; cat <&3 >/dev/null' bash \"$@\"; :",
        std::vector<std::string>{"sh", std::to_string(port_), std::to_string(extraDescriptors),
                                 std::to_string(children)});
    try {
        waitReadable(model_, "the stand-in agent did not connect");
        connection_ = ::accept4(model_, nullptr, nullptr, SOCK_CLOEXEC);
        waitReadable(connection_, "the stand-in agent sent no request");
        char request[16];
        // The request is exactly seven bytes; a first read of any other length counts as no
        // request.
        if (::read(connection_, request, sizeof request) != 7)
            throw std::runtime_error("the stand-in agent sent no request");
    } catch (...) {
        // A constructor that throws runs no destructor, so this does the destructor's cleanup by
        // hand.
        shell_.reset();
        for (const int fd : {model_, connection_})
            if (fd >= 0)
                ::close(fd);
        throw;
    }
}

LoopbackAgent::~LoopbackAgent() {
    shell_.reset();
    for (const int fd : {model_, connection_})
        if (fd >= 0)
            ::close(fd);
}

void LoopbackAgent::answer() {
    if (::write(connection_, "answer", 6) != 6)
        throw std::runtime_error("cannot answer the stand-in agent");
}

}  // namespace velantrix::testing
