#include "platform/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace velantrix {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the regular file that openat(folder, name) reaches with the extra flags, up to maxBytes
// bytes. Past the bound: with keepPrefix, the first maxBytes bytes and truncated set; without,
// nothing.
std::optional<FilePrefix> readRegularAt(int folder, const std::string& name, std::size_t maxBytes,
                                        bool keepPrefix, int extraFlags) {
    // What stands at the name is looked at before it is opened: opening a pipe or a device is
    // an act of its own (a pipe's waiting writer is let go, a serial port's lines change), so
    // only a regular file is opened to be read, and the very one looked at, through its handle.
    const int handle = ::openat(folder, name.c_str(), O_PATH | O_CLOEXEC | extraFlags);
    if (handle < 0)
        return std::nullopt;
    struct stat info {};
    const bool regular = ::fstat(handle, &info) == 0 && S_ISREG(info.st_mode);
    const int fd = regular ? ::open(("/proc/self/fd/" + std::to_string(handle)).c_str(),
                                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)
                           : -1;
    ::close(handle);
    if (fd < 0)
        return std::nullopt;
    std::optional<FilePrefix> content;
    if (keepPrefix || static_cast<std::size_t>(info.st_size) <= maxBytes) {
        content.emplace();
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                content.reset();
                break;
            }
            if (n == 0)
                break;
            const std::size_t room = maxBytes - content->bytes.size();
            if (static_cast<std::size_t>(n) > room) {
                if (!keepPrefix) {
                    content.reset();  // grown past the limit while read
                    break;
                }
                content->bytes.append(buffer, room);
                content->truncated = true;
                break;
            }
            content->bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return content;
}

// How a replacement file is born.
struct NewFileMode {
    // The bits asked of open() (the umask still applies)...
    mode_t create;
    // ...and the bits set afterwards, whatever the umask, when given.
    std::optional<mode_t> exact;
};

// Opens a fresh file in the folder, named after the target, with the given permission bits;
// returns its descriptor and fills tempName.
int createTemporaryIn(int folder, const std::string& name, const std::string& shownPath,
                      std::string& tempName, const NewFileMode& mode) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName =
            "." + name + ".velantrix-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        const int fd = ::openat(folder, tempName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.create);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            fail(errno, "cannot create a temporary file for " + shownPath);
        }
        // Made with no more than mode.create allows, so a failure here leaves it narrower.
        if (mode.exact)
            (void)::fchmod(fd, *mode.exact);
        return fd;
    }
    fail(EEXIST, "cannot create a temporary file for " + shownPath);
}

// Replaces name in the folder with the bytes through a temporary file beside it: a link at name
// is replaced, not followed. `existing` is what stands at name now (absent: nothing).
void replaceFileIn(int folder, const std::string& name, const std::string& shownPath,
                   std::string_view bytes, const NewFileMode& mode,
                   const std::optional<struct stat>& existing,
                   const std::function<void()>& beforeReplace, bool flushToDisk) {
    std::string tempName;
    const int fd = createTemporaryIn(folder, name, shownPath, tempName, mode);
    const char* temp = tempName.c_str();
    auto abandon = [&](int error, const std::string& what) {
        ::close(fd);
        ::unlinkat(folder, temp, 0);
        fail(error, what);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abandon(errno, "cannot write " + shownPath);
        }
        written += static_cast<std::size_t>(n);
    }
    if (flushToDisk && ::fsync(fd) != 0)
        abandon(errno, "cannot flush " + shownPath);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlinkat(folder, temp, 0);
        fail(error, "cannot write " + shownPath);
    }
    if (beforeReplace) {
        try {
            beforeReplace();
        } catch (...) {
            ::unlinkat(folder, temp, 0);
            throw;
        }
    }
    if (!flushToDisk && existing && S_ISREG(existing->st_mode)) {
        // Swapping the two names and removing the old content replaces the file as atomically as
        // a rename over it, without the flush of the new data that some filesystems (ext4) start
        // when a file is renamed over another: the flush is what a caller without flushToDisk
        // does not want to wait for.
        if (::renameat2(folder, temp, folder, name.c_str(), RENAME_EXCHANGE) == 0) {
            ::unlinkat(folder, temp, 0);
            return;
        }
        // Not every filesystem can swap names: a plain rename serves there.
    }
    if (::renameat(folder, temp, folder, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temp, 0);
        fail(error, "cannot replace " + shownPath);
    }
    if (!flushToDisk)
        return;
    const int folderForSync = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderForSync >= 0) {
        (void)::fsync(folderForSync);
        ::close(folderForSync);
    }
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    auto content = readRegularAt(AT_FDCWD, path, maxBytes, false, 0);
    if (!content)
        return std::nullopt;
    return std::move(content->bytes);
}

std::optional<std::string> readRegularFileIn(int folderFd, const std::string& name,
                                             std::size_t maxBytes) {
    auto content = readRegularAt(folderFd, name, maxBytes, false, O_NOFOLLOW);
    if (!content)
        return std::nullopt;
    return std::move(content->bytes);
}

std::optional<FilePrefix> readRegularFilePrefix(const std::string& path, std::size_t maxBytes) {
    return readRegularAt(AT_FDCWD, path, maxBytes, true, 0);
}

std::optional<std::string> readWholeFile(const std::string& path) {
    return readRegularFile(path, kMaxFileBytes);
}

std::string resolveSymbolicLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::string buffer(4096, '\0');
        const ssize_t length = readlink(current.c_str(), buffer.data(), buffer.size());
        if (length <= 0)
            return current;
        buffer.resize(static_cast<std::size_t>(length));
        current = buffer.front() == '/' ? buffer : folderOf(current) + "/" + buffer;
    }
    return current;
}

void writeFileAtomically(const std::string& path, std::string_view bytes,
                         const std::function<void()>& beforeReplace, bool flushToDisk) {
    const std::string target = resolveSymbolicLinks(path);
    const int folder = ::open(folderOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        fail(errno, "cannot create a temporary file for " + path);
    std::optional<struct stat> existing;
    if (struct stat info{}; ::stat(target.c_str(), &info) == 0)
        existing = info;
    // The replacement of an existing file starts owner-only and takes the file's bits before any
    // byte is written: the content of an owner-only file is never readable by others on its way.
    const NewFileMode mode =
        existing ? NewFileMode{0600, existing->st_mode & 07777} : NewFileMode{0666, std::nullopt};
    try {
        replaceFileIn(folder, nameOf(target), path, bytes, mode, existing, beforeReplace,
                      flushToDisk);
    } catch (...) {
        ::close(folder);
        throw;
    }
    ::close(folder);
}

void writeFileAtomicallyIn(int folderFd, const std::string& name, const std::string& shownPath,
                           std::string_view bytes, bool flushToDisk) {
    std::optional<struct stat> existing;
    if (struct stat info{}; ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        existing = info;
    replaceFileIn(folderFd, name, shownPath, bytes, NewFileMode{0600, 0600}, existing, {},
                  flushToDisk);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return access(path.c_str(), X_OK) == 0;
}

}  // namespace velantrix
