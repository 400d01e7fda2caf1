#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velantrix {

// The file named by path after following every symbolic link of its last component (relative
// link targets are taken from the link's folder). A path that is not a link comes back as given.
std::string resolveSymbolicLinks(const std::string& path);

// The content of the regular file at path (after links), read until its end (files under /proc
// report a size of 0), or absent when it cannot be opened or read, is not a regular file (a
// folder, a FIFO, a device) or holds more than maxBytes bytes. Anything but a regular file is
// only looked at, never opened: no FIFO is waited on or taken as read, no device opened.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);
// The same for the file of that name in the folder open as folderFd, reached without following
// a symbolic link (a link there reads as absent).
std::optional<std::string> readRegularFileIn(int folderFd, const std::string& name,
                                             std::size_t maxBytes);

// The first bytes of a regular file, and whether more followed.
struct FilePrefix {
    std::string bytes;
    bool truncated = false;
};

// The first maxBytes bytes of the regular file at path (after links), all of it when shorter,
// or absent when it cannot be opened or read or is not a regular file (which is never opened).
std::optional<FilePrefix> readRegularFilePrefix(const std::string& path, std::size_t maxBytes);

// Bytes beyond which a file is refused rather than read: far more than any settings, state, pid
// or agent configuration file holds.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// readRegularFile within kMaxFileBytes.
std::optional<std::string> readWholeFile(const std::string& path);

// Replaces the file at path with bytes, atomically: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over the target. When path is a
// symbolic link, its target is replaced and the link stays. The replaced file's permission bits
// are kept; a new file gets the usual ones (0666 less the umask). Throws std::system_error naming
// the path when any step fails; the temporary file is removed then and the target is unchanged.
// `beforeReplace`, when given, runs after the bytes are on disk and just before the rename; an
// exception from it abandons the write the same way and is passed on.
// With `flushToDisk` false the bytes are not flushed before the rename, nor the folder after
// it, and an existing file is replaced without waiting for the filesystem to write the new bytes
// out: the new file outlives the writing process at once, but not always a power failure.
void writeFileAtomically(const std::string& path, std::string_view bytes,
                         const std::function<void()>& beforeReplace = {}, bool flushToDisk = true);

// Replaces the file of that name in the folder open as folderFd with bytes, as atomically as
// writeFileAtomically, and with its flushToDisk: a link, a pipe or any other file but a folder that
// stands at that name is replaced itself, never followed or written into, and the new file has
// mode 0600 whatever the umask. Failures
// throw std::system_error naming shownPath.
void writeFileAtomicallyIn(int folderFd, const std::string& name, const std::string& shownPath,
                           std::string_view bytes, bool flushToDisk);

// True when path names a regular file (after links) that the process may execute.
bool isExecutableFile(const std::string& path);

}  // namespace velantrix
