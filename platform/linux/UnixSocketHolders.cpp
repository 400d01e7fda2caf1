#include "platform/linux/UnixSocketHolders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/linux/KernelNetlink.hpp"
#include "platform/linux/OwnedFd.hpp"

namespace velantrix {
namespace {

// A folder read entry by entry.
class Directory {
  public:
    // The folder at path, relative to the folder open as `at` (AT_FDCWD: the working folder).
    Directory(int at, const char* path) {
        const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            error_ = errno;
            return;
        }
        dir_ = ::fdopendir(fd);
        if (dir_ == nullptr) {
            error_ = errno;
            ::close(fd);
        }
    }
    ~Directory() {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    // The next entry's name, valid until the next call; null at the end (or when the folder
    // could not be opened).
    const char* next() {
        if (dir_ == nullptr)
            return nullptr;
        while (dirent* entry = ::readdir(dir_)) {
            if (entry->d_name[0] != '.')
                return entry->d_name;
        }
        return nullptr;
    }
    int fd() const { return dir_ == nullptr ? -1 : ::dirfd(dir_); }

    // 0 when the folder was opened, else why not.
    int error() const { return error_; }

  private:
    DIR* dir_ = nullptr;
    int error_ = 0;
};

// Entries looked at between two looks at the clock.
constexpr std::size_t kBetweenClockLooks = 256;

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the folder is the kernel's own /proc, where the size of a process's descriptor folder
// is the number of descriptors it holds (from Linux 6.2 on; 0 before).
bool isKernelProc(int folder) {
    struct statfs fileSystem {};
    return ::fstatfs(folder, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

std::optional<std::uint64_t> unixSocketPeerInode(std::uint64_t socketInode) {
    OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return std::nullopt;
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = ~0u;
    request.udiag_ino = static_cast<std::uint32_t>(socketInode);
    request.udiag_show = UDIAG_SHOW_PEER;
    request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!sendRequestToKernel(fd.get(), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 0, request))
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    ssize_t length;
    do {
        length = ::recv(fd.get(), buffer, sizeof buffer, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0)
        return std::nullopt;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    int remaining = static_cast<int>(length);
    for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            return std::nullopt;  // an error, or the end of an empty answer
        auto* diag = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
        if (diag->udiag_ino != static_cast<std::uint32_t>(socketInode))
            continue;
        int attributesLength =
            static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *diag));
        for (auto* attribute = reinterpret_cast<rtattr*>(diag + 1);
             RTA_OK(attribute, attributesLength);
             attribute = RTA_NEXT(attribute, attributesLength)) {
            if (attribute->rta_type == UNIX_DIAG_PEER &&
                RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                std::uint32_t peer = 0;
                std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                return peer;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

SocketHolders processesHoldingSocket(const std::string& procRoot, std::uint64_t socketInode,
                                     std::uint32_t uid, std::size_t maxDescriptors,
                                     std::chrono::steady_clock::time_point deadline) {
    using Outcome = SocketHolders::Outcome;
    SocketHolders result;
    const auto stop = [&result](Outcome outcome, std::size_t descriptors = 0) {
        result.outcome = outcome;
        result.pids.clear();
        result.descriptors = descriptors;
        return result;
    };
    const auto late = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
    Directory processes(AT_FDCWD, procRoot.c_str());
    if (processes.error() != 0)
        return stop(Outcome::unreadable);

    // The user's processes first, and what the kernel says they hold: a user whose processes
    // hold more than may be read is told so before a single descriptor is.
    const bool sizesCount = isKernelProc(processes.fd());
    std::vector<std::int32_t> ofUser;
    std::size_t held = 0;
    std::size_t looked = 0;
    while (const char* name = processes.next()) {
        if (++looked % kBetweenClockLooks == 0 && late())
            return stop(Outcome::outOfTime);
        if (!allDigits(name))
            continue;
        struct stat info {};
        if (::fstatat(processes.fd(), name, &info, 0) != 0 || info.st_uid != uid)
            continue;
        ofUser.push_back(static_cast<std::int32_t>(std::strtol(name, nullptr, 10)));
        struct stat descriptors {};
        if (sizesCount &&
            ::fstatat(processes.fd(), (std::string(name) + "/fd").c_str(), &descriptors, 0) == 0)
            held += static_cast<std::size_t>(descriptors.st_size);
    }
    if (held > maxDescriptors)
        return stop(Outcome::tooManyDescriptors, held);

    const std::string wanted = "socket:[" + std::to_string(socketInode) + "]";
    std::size_t read = 0;
    char target[64];
    for (const std::int32_t pid : ofUser) {
        if (late())
            return stop(Outcome::outOfTime);
        Directory descriptors(processes.fd(), (std::to_string(pid) + "/fd").c_str());
        // A process that has ended since it was listed holds nothing; one whose descriptors may
        // not be looked at could hold anything.
        if (descriptors.error() != 0 && descriptors.error() != ENOENT &&
            descriptors.error() != ESRCH)
            return stop(Outcome::unreadable);
        while (const char* fd = descriptors.next()) {
            if (++read > maxDescriptors)
                return stop(Outcome::tooManyDescriptors);
            if (read % kBetweenClockLooks == 0 && late())
                return stop(Outcome::outOfTime);
            const ssize_t n = ::readlinkat(descriptors.fd(), fd, target, sizeof target);
            if (n == static_cast<ssize_t>(wanted.size()) &&
                std::memcmp(target, wanted.data(), wanted.size()) == 0) {
                result.pids.push_back(pid);
                break;
            }
        }
    }
    std::sort(result.pids.begin(), result.pids.end());
    return result;
}

}  // namespace velantrix
