/*
 * Wraps the POSIX calls for local stream sockets: a client socket owning one descriptor, an
 * owner-only listener, a probe for a listening server and a non-blocking accept. Each call's
 * result is paired with errno right after the call through resultOf. Time-outs pass through
 * toTimeval, and addresses through localAddress, which refuses a path with no room for its
 * terminating NUL.
 */
#include "platform/LocalSocket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

namespace velantrix {
namespace {

// Converts seconds to a timeval for the socket time-outs: anything not above 0, NaN included,
// gives the all-zero value, which the socket options take as no bound.
timeval toTimeval(double seconds) {
    if (!(seconds > 0))
        return timeval{0, 0};
    const double whole = std::floor(seconds);
    timeval value{};
    value.tv_sec = static_cast<time_t>(whole);
    // To the nearest microsecond, halves up, as std::lround would; the call would make the tool
    // load the math library at every start. The part below a second is never negative.
    const double microseconds = (seconds - whole) * 1'000'000;
    value.tv_usec = static_cast<suseconds_t>(microseconds);
    // Example: 1.9999996 s gives whole 1 and about 999999.6 µs, truncated to 999999 and rounded up
    // to 1000000, which the carry below turns into 2 s and 0 µs.
    if (microseconds - static_cast<double>(value.tv_usec) >= 0.5)
        value.tv_usec += 1;
    if (value.tv_usec >= 1'000'000) {
        value.tv_sec += 1;
        value.tv_usec -= 1'000'000;
    }
    // Zero would mean no bound at all.
    if (value.tv_sec == 0 && value.tv_usec == 0)
        value.tv_usec = 1;
    return value;
}

// The address of a socket file; absent when the path does not fit.
std::optional<sockaddr_un> localAddress(std::string_view path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps the last byte of sun_path free for the terminating NUL, which the zeroed
    // address already holds.
    if (path.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

SystemCallResult resultOf(long value) {
    // errno is read at once, before anything else can change it, and only for a negative value;
    // success carries error 0.
    return SystemCallResult{value, value < 0 ? errno : 0};
}

}  // namespace

bool SystemCallResult::interrupted() const {
    return value < 0 && error == EINTR;
}

bool SystemCallResult::timedOut() const {
    return value < 0 && (error == EAGAIN || error == EWOULDBLOCK);
}

std::string SystemCallResult::errorText() const {
    return systemErrorText(error);
}

std::string systemErrorText(int error) {
    return std::strerror(error);
}

LocalStreamSocket::~LocalStreamSocket() {
    close();
}

// The moved-from socket keeps -1, so its destructor closes nothing.
LocalStreamSocket::LocalStreamSocket(LocalStreamSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

LocalStreamSocket& LocalStreamSocket::operator=(LocalStreamSocket&& other) noexcept {
    // Self-move is skipped; otherwise close() would shut the very descriptor about to be kept.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SystemCallResult LocalStreamSocket::open() {
    // Any descriptor held before is closed first, so reopening does not leak it.
    close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd_ < 0 ? SystemCallResult{-1, errno} : SystemCallResult{0, 0};
}

void LocalStreamSocket::setTimeouts(double sendSeconds, double receiveSeconds) {
    const timeval send = toTimeval(sendSeconds);
    const timeval receive = toTimeval(receiveSeconds);
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
}

void LocalStreamSocket::setReceiveTimeout(double seconds) {
    const timeval receive = toTimeval(seconds);
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
}

SystemCallResult LocalStreamSocket::connect(std::string_view path) {
    const auto address = localAddress(path);
    // A path with no room in sun_path fails as ENAMETOOLONG without a system call.
    if (!address)
        return SystemCallResult{-1, ENAMETOOLONG};
    return resultOf(::connect(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address));
}

SystemCallResult LocalStreamSocket::write(const char* bytes, std::size_t count) {
    // MSG_NOSIGNAL: a peer that has gone makes the call fail with EPIPE, never a signal.
    return resultOf(::send(fd_, bytes, count, MSG_NOSIGNAL));
}

SystemCallResult LocalStreamSocket::read(char* buffer, std::size_t count) {
    return resultOf(::read(fd_, buffer, count));
}

void LocalStreamSocket::close() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

LocalListenResult listenOnOwnerOnlyPath(const std::string& path, int backlog) {
    (void)::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {-1, "socket", errno};
    const auto address = localAddress(path);
    if (!address) {
        ::close(fd);
        return {-1, "bind", ENAMETOOLONG};
    }
    // The mask makes bind create the file owner-only from its creation, not only after the chmod
    // below.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    // errno is saved at once, because umask and close run before it is returned.
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        return {-1, "bind", bindError};
    }
    (void)::chmod(path.c_str(), 0600);
    if (::listen(fd, backlog) != 0) {
        const int listenError = errno;
        ::close(fd);
        return {-1, "listen", listenError};
    }
    return {fd, {}, 0};
}

bool localSocketListening(const std::string& path) {
    const auto address = localAddress(path);
    if (!address)
        return false;
    // SOCK_NONBLOCK keeps connect from waiting on a full backlog; it fails with EAGAIN instead.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const int connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    // Read at once; only consulted when connect failed.
    const int error = errno;
    ::close(fd);
    // A full backlog still means that a server listens there.
    return connected == 0 || error == EAGAIN || error == EINPROGRESS;
}

SystemCallResult acceptWaitingConnection(int listeningFd) {
    return resultOf(::accept4(listeningFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

void closeDescriptor(int fd) {
    if (fd >= 0)
        ::close(fd);
}

}  // namespace velantrix
