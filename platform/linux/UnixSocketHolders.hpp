#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velantrix {

// The inode of the socket at the other end of a connected Unix-domain socket, given this end's
// inode, from the kernel's socket diagnostics (sock_diag, UNIX_DIAG_PEER); absent when the
// kernel does not say.
std::optional<std::uint64_t> unixSocketPeerInode(std::uint64_t socketInode);

// What a look for the processes that hold a socket found.
struct SocketHolders {
    enum class Outcome {
        found,               // pids are all of them
        unreadable,          // the process list, or the descriptors of a process, could not be read
        tooManyDescriptors,  // the user's processes hold more descriptors than may be read
        outOfTime,           // the deadline came first
    };
    Outcome outcome = Outcome::found;
    // In pid order; empty unless found.
    std::vector<std::int32_t> pids;
    // With tooManyDescriptors: how many the user's processes hold, when the kernel said so before
    // any was read (its /proc gives the number as the size of a descriptor folder); 0 otherwise.
    std::size_t descriptors = 0;
};

// The processes of the given uid (the owner of their <procRoot>/<pid> entry) that hold a
// descriptor on the socket with that inode. Not found when the process list, or the descriptors
// of a process of that uid that still runs, cannot be read: any of them could hold it then. Reads
// at most maxDescriptors descriptors of that uid's processes together, and none at all when the
// kernel tells that they hold more; looks at the clock as it goes and stops once the deadline
// has passed.
SocketHolders processesHoldingSocket(
    const std::string& procRoot, std::uint64_t socketInode, std::uint32_t uid,
    std::size_t maxDescriptors = std::numeric_limits<std::size_t>::max(),
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace velantrix
