#pragma once

#include <string>

#include "platform/linux/OwnedFd.hpp"

namespace velantrix {

// How a path is followed inside a root folder.
enum class InRootResolution {
    // The kernel's own resolution (openat2), or the walk where openat2 is refused: a kernel
    // without it, or a seccomp filter (systemd's RestrictSUIDSGID=, SystemCallFilter=) that
    // answers it with ENOSYS or EPERM.
    automatic,
    // openat2 alone.
    openat2,
    // Folder by folder with openat and O_NOFOLLOW, each name opened beneath the folder before.
    walk,
};

// Opens the folder at path (O_PATH), taken inside the folder root whatever its form: an absolute
// path starts at root, and ".." never leads above it. No symbolic link is followed (nor a
// /proc magic link): a path with one anywhere on it fails. Both resolutions give the same
// guarantee and the same folders; the errno of a failure may differ between them (ELOOP or
// ENOTDIR for a link). Returns an empty descriptor with errno set when the folder cannot be
// opened.
OwnedFd openFolderInRoot(int root, const std::string& path,
                         InRootResolution resolution = InRootResolution::automatic);

}  // namespace velantrix
