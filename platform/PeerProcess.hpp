#pragma once

#include <cstdint>
#include <optional>

namespace velantrix {

// The process at the other end of a connected local socket, as the kernel recorded it when the
// connection was made. It holds a process handle (pidfd) on that process, so questions asked
// later about "pid" can be checked against the very process that connected: a pid that was freed
// and handed to another program in between is noticed, not trusted.
class PeerProcess {
  public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&& other) noexcept;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Reads the credentials of a connected Unix-domain socket's peer and pins the process. A
    // socket whose peer cannot be read gives a PeerProcess with pid -1.
    static PeerProcess ofSocket(int socketFd);
    // The user id of a connected Unix-domain socket's peer as the kernel recorded it (for a
    // client: the user the listening process ran as), or absent when it cannot be read.
    static std::optional<std::uint32_t> uidOfSocket(int socketFd);

    // -1 when unknown.
    std::int32_t pid() const { return pid_; }
    std::uint32_t uid() const { return uid_; }
    // The inode of this process's end of the socket it was read from; 0 when unknown.
    std::uint64_t socketInode() const { return socketInode_; }
    // The process handle, or -1 when none could be had.
    int handle() const { return pidfd_; }
    // True while the pinned process has not exited. False without a handle.
    bool isAlive() const;
    // Closes the handle (a descriptor) once no more questions will be asked; pid and uid stay.
    void closeHandle();

  private:
    std::int32_t pid_ = -1;
    std::uint32_t uid_ = 0;
    std::uint64_t socketInode_ = 0;
    int pidfd_ = -1;
};

}  // namespace velantrix
