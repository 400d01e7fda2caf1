/*
 * Opens folders owned by the effective user and writable by nobody else, then works on their
 * entries through the held descriptor. open first tries the whole path in one O_PATH call that
 * refuses a final link. When that fails, openOrMakeFolders reaches the parent step by step, making
 * missing folders if allowed, and openEntry opens or makes the last entry without following a
 * link. check then judges owner and mode and narrows permissions. The descriptor moves into a
 * shared_ptr whose deleter closes it, so copies of a PrivateFolder share one descriptor, closed
 * with the last copy.
 */
#include "platform/PrivateFolder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/FileSystem.hpp"
#include "platform/Paths.hpp"
#include "platform/linux/OwnedFd.hpp"

namespace velantrix {
namespace {

// O_PATH names the folder without opening its content, which is enough as a base for the *at calls
// and for fstat; fchmod refuses such a descriptor, hence setMode.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string modeText(mode_t mode) {
    char text[16];
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: st_mode 040755
    // is shown as "0755".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string errorText(int error) {
    return std::strerror(error);
}

// Sets the mode of a folder held by an O_PATH descriptor, which fchmod() does not take.
void setMode(int fd, mode_t mode) {
    (void)::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

// Why name in parent could not be opened as a folder.
std::string whyNotAFolder(int parent, const std::string& name, int openError) {
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link is named as one rather than judged
    // by its target; when even this fails, the reason comes from the open's errno.
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode))
            return "a symbolic link";
        if (!S_ISDIR(info.st_mode))
            return "not a folder";
    }
    return "cannot be opened: " + errorText(openError);
}

// Opens the folder name in parent without following a link, making it (0700) when it is missing
// and options allow; made tells whether it was made here.
OwnedFd openEntry(int parent, const std::string& name, const std::string& path,
                  const PrivateFolder::Options& options, bool& made) {
    made = false;
    // With O_DIRECTORY and O_NOFOLLOW a link standing at name is not followed, so the open fails
    // and whyNotAFolder names the link.
    OwnedFd fd(::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (fd.get() < 0 && errno == ENOENT && options.create) {
        // mkdirat's 0700 is narrowed by the umask; check later sets 0700 exactly. EEXIST means
        // something appeared at name after the failed open, so it is opened again and judged like
        // any existing entry.
        if (::mkdirat(parent, name.c_str(), 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            throw FolderRefused(path, "cannot be made: " + errorText(errno));
        fd = OwnedFd(::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW));
    }
    if (fd.get() < 0) {
        // errno is saved before whyNotAFolder's own calls can change it.
        const int error = errno;
        if (error == ENOENT)
            throw FolderRefused(path, "missing");
        throw FolderRefused(path, whyNotAFolder(parent, name, error));
    }
    return fd;
}

// The folder at path (absolute), following links on the way, with every missing folder made
// (0700, whatever the umask) when options allow.
OwnedFd openOrMakeFolders(const std::string& path, const std::string& shownPath,
                          const PrivateFolder::Options& options) {
    // Tries the whole path first, following links. Success ends here, and so do a failure other
    // than a missing folder and a missing folder without leave to create.
    OwnedFd fd(::open(path.c_str(), kFolderFlags));
    if (fd.get() >= 0 || errno != ENOENT || !options.create) {
        if (fd.get() < 0)
            throw FolderRefused(shownPath, "cannot be opened: " + errorText(errno));
        return fd;
    }
    // Otherwise the path is walked from the root, one name at a time, each opened relative to the
    // one before: for "/a//b" the names are "a" and "b", and the empty one is skipped.
    fd = OwnedFd(::open("/", kFolderFlags));
    std::size_t start = 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty())
            continue;
        // Existing folders on the way are opened following links, which is why folders above the
        // checked one may be links.
        OwnedFd next(::openat(fd.get(), name.c_str(), kFolderFlags));
        if (next.get() < 0 && errno == ENOENT) {
            bool made = false;
            next = openEntry(fd.get(), name, path.substr(0, end), options, made);
            struct stat info {};
            // Only a folder made here and owned by this user is set to 0700, undoing what the
            // umask took from mkdirat's mode; these folders on the way are never passed to check.
            if (made && ::fstat(next.get(), &info) == 0 && info.st_uid == ::geteuid())
                setMode(next.get(), 0700);  // usable whatever the umask made of it
        }
        // Reached when openat failed for a reason other than a missing entry; openEntry throws on
        // its own failures.
        if (next.get() < 0)
            throw FolderRefused(shownPath, "cannot be opened: " + errorText(errno));
        fd = std::move(next);
    }
    return fd;
}

// Judges the folder held by fd; makes it private when it is ours and options ask for it.
void check(int fd, const std::string& path, const PrivateFolder::Options& options, bool made) {
    // The tests run in order: not a folder, then another owner, then writable by group or others.
    // Only a folder passing all three is narrowed.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw FolderRefused(path, "cannot be looked at: " + errorText(errno));
    if (!S_ISDIR(info.st_mode))
        throw FolderRefused(path, "not a folder");
    const uid_t user = ::geteuid();
    if (info.st_uid != user)
        throw FolderRefused(path, "owned by uid " + std::to_string(info.st_uid) + ", not by uid " +
                                      std::to_string(user));
    const mode_t mode = info.st_mode & 07777;
    // With 022 refused, only read and search bits of group and others can remain, so makePrivate
    // turns 0755 or 0750 into 0700; a folder made here gets 0700 outright.
    if ((mode & 022) != 0)
        throw FolderRefused(path, "writable by group or others (mode " + modeText(mode) + ")");
    if (made)
        setMode(fd, 0700);
    else if (options.makePrivate && (mode & 077) != 0)
        setMode(fd, mode & ~static_cast<mode_t>(077));
}

std::shared_ptr<const int> share(OwnedFd fd) {
    // Ownership moves from OwnedFd into the shared_ptr, and the deleter closes the descriptor when
    // the last holder goes.
    return std::shared_ptr<const int>(new int(fd.release()), [](const int* held) {
        ::close(*held);
        delete held;
    });
}

}  // namespace

FolderRefused::FolderRefused(std::string path, std::string problem)
    : std::runtime_error(path + ": " + problem),
      path_(std::move(path)),
      problem_(std::move(problem)) {}

PrivateFolder PrivateFolder::open(const std::string& path, Options options) {
    if (path.empty() || path.front() != '/')
        throw FolderRefused(path, "not an absolute path");
    std::string clean = path;
    // Trailing slashes are dropped except for a lone root: "/a/b//" becomes "/a/b", and "/" stays.
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    // The usual case, the folder there already: one call.
    OwnedFd fd(::open(clean.c_str(), kFolderFlags | O_NOFOLLOW));
    bool made = false;
    // Any failure of the fast open, not only a missing folder, takes the slow path, so that
    // openEntry can say why (a link, not a folder) or make the folder.
    if (fd.get() < 0) {
        const auto slash = clean.rfind('/');
        // For "/a/b" the last slash is at 2, giving parent "/a" and entry "b"; for "/x" the parent
        // is "/".
        const std::string parentPath = slash == 0 ? "/" : clean.substr(0, slash);
        const OwnedFd parent = openOrMakeFolders(parentPath, clean, options);
        fd = openEntry(parent.get(), clean.substr(slash + 1), clean, options, made);
    }
    check(fd.get(), clean, options, made);
    return PrivateFolder(share(std::move(fd)), clean);
}

PrivateFolder PrivateFolder::subfolder(std::string_view name, Options options) const {
    const std::string entry(name);
    const std::string path = pathOf(name);
    bool made = false;
    // The entry is opened relative to this folder's descriptor, so a later rename of this folder's
    // path does not change what is reached.
    OwnedFd fd = openEntry(*fd_, entry, path, options, made);
    check(fd.get(), path, options, made);
    return PrivateFolder(share(std::move(fd)), path);
}

std::string PrivateFolder::pathOf(std::string_view name) const {
    // For path_ "/" and name "s" this gives "/s", not "//s".
    return (path_ == "/" ? "" : path_) + "/" + std::string(name);
}

std::optional<std::string> PrivateFolder::readFile(std::string_view name,
                                                   std::size_t maxBytes) const {
    return readRegularFileIn(*fd_, std::string(name), maxBytes);
}

void PrivateFolder::writeFile(std::string_view name, std::string_view bytes,
                              bool flushToDisk) const {
    writeFileAtomicallyIn(*fd_, std::string(name), pathOf(name), bytes, flushToDisk);
}

bool PrivateFolder::contains(std::string_view name) const {
    struct stat info {};
    return ::fstatat(*fd_, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool PrivateFolder::remove(std::string_view name) const {
    const std::string entry(name);
    if (::unlinkat(*fd_, entry.c_str(), 0) == 0)
        return true;
    // On Linux, unlinkat without AT_REMOVEDIR fails on a folder with EISDIR; only then is the
    // entry removed as a folder, which works only when it is empty.
    return errno == EISDIR && ::unlinkat(*fd_, entry.c_str(), AT_REMOVEDIR) == 0;
}

void PrivateFolder::rename(std::string_view from, std::string_view to) const {
    if (::renameat(*fd_, std::string(from).c_str(), *fd_, std::string(to).c_str()) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot rename " + pathOf(from) + " to " + pathOf(to));
}

HeldFileLock::~HeldFileLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

HeldFileLock& HeldFileLock::operator=(HeldFileLock&& other) noexcept {
    // Self-assignment is skipped so the held descriptor is not closed away; otherwise this
    // object's descriptor, and with it its lock, goes before it takes over other's.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::optional<HeldFileLock> PrivateFolder::lockExclusively(std::string_view name) const {
    const std::string entry(name);
    const auto fail = [path = pathOf(name)](int error, const std::string& what) {
        return std::system_error(error, std::generic_category(), what + " " + path);
    };
    // Never waits on a pipe standing there; refuses a link.
    OwnedFd fd(::openat(*fd_, entry.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd.get() < 0)
        throw fail(errno, "cannot open");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw fail(errno, "cannot look at");
    if (!S_ISREG(info.st_mode))
        throw fail(EINVAL, "not a regular file:");
    // O_CREAT's 0600 is narrowed by the umask, and an existing file may have any mode, so the mode
    // is set to exactly 0600 whenever it differs.
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        throw fail(errno, "cannot make private");
    int locked;
    // flock is retried when a signal interrupts it; with LOCK_NB a lock held elsewhere fails at
    // once with EWOULDBLOCK, which is answered by absence.
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        throw fail(errno, "cannot lock");
    }
    // release hands the descriptor to HeldFileLock, which keeps the lock for as long as it lives.
    return HeldFileLock(fd.release());
}

std::string PrivateFolder::socketAddress(std::string_view name) const {
    // The address names the entry through this process's descriptor of the folder, so it stays
    // bound to the held folder even if the folder's path changes.
    return "/proc/self/fd/" + std::to_string(*fd_) + "/" + std::string(name);
}

RuntimeDirectory userRuntimeDirectory() {
    const auto runtime = environmentVariable("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty() || runtime->front() != '/')
        return {};
    try {
        (void)PrivateFolder::open(*runtime, {.create = false, .makePrivate = false});
        return {*runtime, std::nullopt};
    } catch (const FolderRefused& refused) {
        return {std::nullopt, refused};
    }
}

}  // namespace velantrix
