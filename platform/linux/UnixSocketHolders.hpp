#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velantrix {

// The inode of the socket at the other end of a connected Unix-domain socket, given this end's
// inode, from the kernel's socket diagnostics (sock_diag, UNIX_DIAG_PEER); absent when the
// kernel does not say.
std::optional<std::uint64_t> unixSocketPeerInode(std::uint64_t socketInode);

// The processes of the given uid (the owner of their <procRoot>/<pid> entry) that hold a
// descriptor on the socket with that inode, in pid order. Absent when the process list, or the
// descriptors of a process of that uid that still runs, cannot be read: any of them could hold
// it then.
std::optional<std::vector<std::int32_t>> processesHoldingSocket(const std::string& procRoot,
                                                                std::uint64_t socketInode,
                                                                std::uint32_t uid);

}  // namespace velantrix
