#include "platform/PeerProcess.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velantrix {
namespace {

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// The credentials the kernel recorded for a connected Unix-domain socket's peer.
std::optional<ucred> peerCredentials(int socketFd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return std::nullopt;
    return cred;
}

}  // namespace

PeerProcess::~PeerProcess() {
    closeHandle();
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(other.pid_),
      uid_(other.uid_),
      socketInode_(other.socketInode_),
      pidfd_(std::exchange(other.pidfd_, -1)) {
    other.pid_ = -1;
}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0)
            ::close(pidfd_);
        pid_ = std::exchange(other.pid_, -1);
        uid_ = other.uid_;
        socketInode_ = other.socketInode_;
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

std::optional<std::uint32_t> PeerProcess::uidOfSocket(int socketFd) {
    const auto cred = peerCredentials(socketFd);
    if (!cred)
        return std::nullopt;
    return static_cast<std::uint32_t>(cred->uid);
}

PeerProcess PeerProcess::ofSocket(int socketFd) {
    PeerProcess peer;
    const auto cred = peerCredentials(socketFd);
    if (!cred || cred->pid <= 0)
        return peer;
    peer.pid_ = cred->pid;
    peer.uid_ = cred->uid;
    struct stat socketStat {};
    if (::fstat(socketFd, &socketStat) == 0)
        peer.socketInode_ = static_cast<std::uint64_t>(socketStat.st_ino);
    // The kernel's own handle on the connecting process, when it offers one. It stands for that
    // very process even after it exited (it then reads as exited): it is never traded for a
    // handle opened by the pid, which by then may belong to another process. Only a kernel that
    // has no such handle at all leaves opening one by pid, which is good only while the process
    // that connected still lives (checked by the readers).
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
        peer.pidfd_ = pidfd;
        return peer;
    }
    if (errno != ENOPROTOOPT)
        return peer;  // the peer is gone (or cannot be pinned): no handle, so no identity
    peer.pidfd_ = openPidfd(cred->pid);
    return peer;
}

void PeerProcess::closeHandle() {
    if (pidfd_ >= 0)
        ::close(std::exchange(pidfd_, -1));
}

bool PeerProcess::isAlive() const {
    if (pidfd_ < 0)
        return false;
    pollfd p{pidfd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    // A process handle becomes readable when the process exits.
    return ready == 0;
}

}  // namespace velantrix
