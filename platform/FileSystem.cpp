#include "platform/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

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

// Opens a fresh file next to target with the given permission bits (less the umask); returns its
// descriptor and fills tempPath.
int createTemporaryNextTo(const std::string& target, std::string& tempPath, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    const std::string folder = folderOf(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = folder + "/." + nameOf(target) + ".velantrix-" + std::to_string(getpid()) + "-" +
                   std::to_string(counter++);
        const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            fail(errno, "cannot create a temporary file for " + target);
    }
    fail(EEXIST, "cannot create a temporary file for " + target);
}

}  // namespace

namespace {

// Reads the regular file at path up to maxBytes bytes. Past the bound: with keepPrefix, the
// first maxBytes bytes and truncated set; without, nothing.
std::optional<FilePrefix> readRegular(const std::string& path, std::size_t maxBytes,
                                      bool keepPrefix) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<FilePrefix> content;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        (keepPrefix || static_cast<std::size_t>(info.st_size) <= maxBytes)) {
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

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    auto content = readRegular(path, maxBytes, false);
    if (!content)
        return std::nullopt;
    return std::move(content->bytes);
}

std::optional<FilePrefix> readRegularFilePrefix(const std::string& path, std::size_t maxBytes) {
    return readRegular(path, maxBytes, true);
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
    struct stat existing {};
    const bool hadFile = stat(target.c_str(), &existing) == 0;

    // The replacement of an existing file starts owner-only and takes the file's bits before any
    // byte is written: the content of an owner-only file is never readable by others on its way.
    std::string tempPath;
    const int fd = createTemporaryNextTo(target, tempPath, hadFile ? 0600 : 0666);
    if (hadFile)
        (void)fchmod(fd, existing.st_mode & 07777);
    auto abandon = [&](int error, const std::string& what) {
        close(fd);
        unlink(tempPath.c_str());
        fail(error, what);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abandon(errno, "cannot write " + path);
        }
        written += static_cast<std::size_t>(n);
    }
    if (flushToDisk && fsync(fd) != 0)
        abandon(errno, "cannot flush " + path);
    if (close(fd) != 0) {
        const int error = errno;
        unlink(tempPath.c_str());
        fail(error, "cannot write " + path);
    }
    if (beforeReplace) {
        try {
            beforeReplace();
        } catch (...) {
            unlink(tempPath.c_str());
            throw;
        }
    }
    if (!flushToDisk && hadFile && S_ISREG(existing.st_mode)) {
        // Swapping the two names and removing the old content replaces the file as atomically as
        // a rename over it, without the flush of the new data that some filesystems (ext4) start
        // when a file is renamed over another: the flush is what a caller without flushToDisk
        // does not want to wait for.
        if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            unlink(tempPath.c_str());
            return;
        }
        // Not every filesystem can swap names: a plain rename serves there.
    }
    if (rename(tempPath.c_str(), target.c_str()) != 0) {
        const int error = errno;
        unlink(tempPath.c_str());
        fail(error, "cannot replace " + path);
    }
    if (!flushToDisk)
        return;
    const int folder = open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)fsync(folder);
        close(folder);
    }
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return access(path.c_str(), X_OK) == 0;
}

}  // namespace velantrix
