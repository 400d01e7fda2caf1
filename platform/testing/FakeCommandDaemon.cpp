/*
 * Stands in for a daemon that a command-line client talks to over a Unix-domain stream socket,
 * answering each connection with the next scripted Reply. The constructor binds and listens, then
 * starts a thread running serve(). serve() accepts connections one at a time and passes each to
 * handle(). handle() takes the next reply, records the framed request body it read, then writes,
 * trickles, closes or keeps the socket open as the reply says. script_, bodies_, connections_ and
 * heldOpen_ are shared with the test thread under mutex_. The destructor sets stopping_ and joins
 * the thread, and only then closes the sockets and removes the path.
 */
#include "platform/testing/FakeCommandDaemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "shared/model/CLIFraming.hpp"

namespace velantrix::testing {
namespace {

// Reads up to count bytes; fewer only at end of stream or on error.
std::string readUpTo(int fd, std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd, out.data() + filled, count - filled);
        // A read of 0 or an error ends early, including a timeout from SO_RCVTIMEO, and the
        // framing reader then gets a short string.
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    out.resize(filled);
    return out;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE here. Any failure just
        // stops writing, leaving the client a cut-off reply.
        const ssize_t written =
            ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (written <= 0)
            return;
        offset += static_cast<std::size_t>(written);
    }
}

}  // namespace

FakeCommandDaemon::Reply FakeCommandDaemon::Reply::respond(CLIResponse response) {
    Reply reply;
    reply.response = std::move(response);
    return reply;
}

FakeCommandDaemon::Reply FakeCommandDaemon::Reply::raw(std::string bytes) {
    Reply reply;
    reply.kind = Kind::rawBytes;
    reply.bytes = std::move(bytes);
    return reply;
}

FakeCommandDaemon::FakeCommandDaemon(std::string socketPath) : path_(std::move(socketPath)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly its size is refused; the copy
    // includes the NUL.
    if (path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path_);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    // The path was unlinked first because bind fails when a file already exists there.
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        // errno is kept before close can overwrite it.
        const std::string reason = std::strerror(errno);
        if (listenFd_ >= 0)
            ::close(listenFd_);
        throw std::runtime_error("fake daemon cannot listen at " + path_ + ": " + reason);
    }
    // The thread starts only once listenFd_ is listening, so serve() always polls a ready socket.
    thread_ = std::thread([this] { serve(); });
}

FakeCommandDaemon::~FakeCommandDaemon() {
    // The join waits for the connection being handled to finish. A trickle checks stopping_
    // between bytes, and a silent client is cut off by the 2-second receive timeout.
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
    for (int fd : heldOpen_)
        ::close(fd);
    ::unlink(path_.c_str());
}

void FakeCommandDaemon::script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& reply : replies)
        script_.push_back(std::move(reply));
}

std::vector<std::string> FakeCommandDaemon::requestBodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
}

std::vector<CLIRequest> FakeCommandDaemon::requests() const {
    std::vector<CLIRequest> out;
    for (const std::string& body : requestBodies())
        out.push_back(CLIRequest::decode(body));
    return out;
}

std::size_t FakeCommandDaemon::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// Every connection is counted, whether or not a scripted reply is left. With the script empty, a
// default-constructed Reply is used.
FakeCommandDaemon::Reply FakeCommandDaemon::nextReply() {
    std::lock_guard lock(mutex_);
    ++connections_;
    if (script_.empty())
        return Reply{};
    Reply reply = std::move(script_.front());
    script_.pop_front();
    return reply;
}

void FakeCommandDaemon::serve() {
    while (!stopping_) {
        pollfd entry{listenFd_, POLLIN, 0};
        // The 20 ms timeout lets the loop see stopping_ even when no client connects.
        if (::poll(&entry, 1, 20) <= 0)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Connections are served one after another on this thread, so a slow reply delays the next
        // accept.
        if (fd >= 0)
            handle(fd);
    }
}

void FakeCommandDaemon::handle(int fd) {
    const Reply reply = nextReply();
    // closeAtOnce closes before reading, so the connection is counted but records no body.
    if (reply.kind == Reply::Kind::closeAtOnce) {
        ::close(fd);
        return;
    }
    // A client that sends nothing must not stall the fake.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // When the frame cannot be read, as when the client closed early or stayed silent past the
    // timeout, no body is recorded. The scripted reply is still sent.
    try {
        const std::string body =
            CLIFraming::readFrame([fd](std::size_t count) { return readUpTo(fd, count); });
        std::lock_guard lock(mutex_);
        bodies_.push_back(body);
    } catch (const std::exception&) {
    }
    switch (reply.kind) {
        case Reply::Kind::respond:
            writeAll(fd, CLIFraming::encode(reply.response));
            break;
        case Reply::Kind::rawBytes:
            writeAll(fd, reply.bytes);
            break;
        case Reply::Kind::trickle:
            // Sends one byte, sleeps interval seconds, and stops on a failed send or on shutdown.
            for (const char byte : reply.bytes) {
                if (stopping_ || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::duration<double>(reply.interval));
            }
            break;
        case Reply::Kind::stayOpen: {
            // The socket is kept open in heldOpen_, so the client gets neither a reply nor end of
            // stream until the destructor closes it.
            std::lock_guard lock(mutex_);
            heldOpen_.push_back(fd);
            return;
        }
        default:
            break;
    }
    ::close(fd);
}

}  // namespace velantrix::testing
