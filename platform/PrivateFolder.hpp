#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velantrix {

// A folder that could not be trusted: where it is and what is wrong with it ("owned by uid
// 65534, not by uid 1000", "writable by group or others (mode 0777)", "a symbolic link", ...).
// what() gives both: "<path>: <problem>".
class FolderRefused : public std::runtime_error {
  public:
    FolderRefused(std::string path, std::string problem);
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

  private:
    std::string path_;
    std::string problem_;
};

// An exclusive lock on a file (flock), held until this object goes or the process ends, however
// it ends: the kernel lets it go with the last descriptor of the file. Move-only.
class HeldFileLock {
  public:
    explicit HeldFileLock(int fd) : fd_(fd) {}
    ~HeldFileLock();
    HeldFileLock(HeldFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldFileLock& operator=(HeldFileLock&& other) noexcept;
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;

  private:
    int fd_;
};

// A folder that is the user's own: owned by the user the process runs as and writable by nobody
// else, so that nobody else can put, move or swap anything in it. It is checked once, when
// opened, and then held open: every file in it is reached through the held folder itself (a
// folder renamed or swapped afterwards redirects nothing), never through a symbolic link, and
// only a regular file is read. Files it makes are mode 0600 and folders 0700, whatever the
// umask. Copies share the one descriptor; safe to use from any thread.
//
// A name given to its operations is one entry of the folder (no "/").
class PrivateFolder {
  public:
    struct Options {
        // Make the folder when it is missing, and every missing folder above it (each mode 0700).
        bool create = true;
        // Take group and other permissions off a folder of the user's that has them but that
        // nobody else can write to (0755 becomes 0700), so that nothing in it can be read by
        // others either. Off for a folder the system manages.
        bool makePrivate = true;
    };

    // Opens the folder at path (absolute) and checks it; throws FolderRefused when it is missing
    // (and not to be made), cannot be made or opened, is a symbolic link or not a folder, belongs
    // to another user, or may be written by group or others. Folders above it may be links.
    static PrivateFolder open(const std::string& path, Options options);
    static PrivateFolder open(const std::string& path) { return open(path, Options{}); }
    // The same for a folder inside this one, reached through this one.
    PrivateFolder subfolder(std::string_view name, Options options) const;
    PrivateFolder subfolder(std::string_view name) const { return subfolder(name, Options{}); }

    const std::string& path() const { return path_; }
    // The path of an entry, for messages and for programs given the file.
    std::string pathOf(std::string_view name) const;

    // The content of the regular file of that name within maxBytes, or absent when it is
    // missing, unreadable, a link, not a regular file (never waits on a pipe) or larger.
    std::optional<std::string> readFile(std::string_view name, std::size_t maxBytes) const;
    // Replaces the file of that name atomically with the bytes (mode 0600); a link or a pipe
    // standing there is replaced itself, never written through. Without flushToDisk the bytes
    // are not waited for on their way to the disk. Throws std::system_error naming the file.
    void writeFile(std::string_view name, std::string_view bytes, bool flushToDisk = true) const;
    // Whether anything (a link included) stands at that name.
    bool contains(std::string_view name) const;
    // Removes the entry of that name, or an empty folder of that name; false (errno kept) when
    // that failed, also when nothing was there.
    bool remove(std::string_view name) const;
    // Renames an entry within the folder, replacing what stands at the new name; throws
    // std::system_error naming both.
    void rename(std::string_view from, std::string_view to) const;
    // Takes an exclusive lock on the regular file of that name (made, mode 0600, when missing)
    // without waiting; absent when another holder has it, in this process or another. Throws
    // std::system_error naming the file when it cannot be opened or locked, or when a link or
    // anything but a regular file stands there.
    std::optional<HeldFileLock> lockExclusively(std::string_view name) const;
    // An address for binding or connecting a socket of that name in this folder that reaches it
    // through the held folder (through /proc/self/fd), as long as this folder is held.
    std::string socketAddress(std::string_view name) const;

    // The held folder's descriptor, for opening files relative to it.
    int descriptor() const { return *fd_; }

  private:
    PrivateFolder(std::shared_ptr<const int> fd, std::string path)
        : fd_(std::move(fd)), path_(std::move(path)) {}

    std::shared_ptr<const int> fd_;
    std::string path_;
};

// $XDG_RUNTIME_DIR when it is set to an absolute path of a folder that is the user's own (as the
// session manager makes it, and as PrivateFolder checks it, without changing it); absent when it
// is unset, or with the reason when it is refused.
struct RuntimeDirectory {
    std::optional<std::string> path;
    std::optional<FolderRefused> refused;
};
RuntimeDirectory userRuntimeDirectory();

}  // namespace velantrix
