#include "platform/linux/UnixSocketHolders.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/KernelNetlink.hpp"
#include "platform/linux/OwnedFd.hpp"

namespace velantrix {
namespace {

class Directory {
  public:
    explicit Directory(const std::string& path)
        : dir_(::opendir(path.c_str())), error_(dir_ == nullptr ? errno : 0) {}
    ~Directory() {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    // The next entry's name, or absent at the end (or when the folder could not be opened).
    std::optional<std::string> next() {
        if (dir_ == nullptr)
            return std::nullopt;
        while (dirent* entry = ::readdir(dir_)) {
            if (entry->d_name[0] != '.')
                return std::string(entry->d_name);
        }
        return std::nullopt;
    }

    // 0 when the folder was opened, else why not.
    int error() const { return error_; }

  private:
    DIR* dir_;
    int error_;
};

bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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

std::optional<std::vector<std::int32_t>> processesHoldingSocket(const std::string& procRoot,
                                                                std::uint64_t socketInode,
                                                                std::uint32_t uid) {
    const std::string wanted = "socket:[" + std::to_string(socketInode) + "]";
    std::vector<std::int32_t> holders;
    Directory processes(procRoot);
    if (processes.error() != 0)
        return std::nullopt;
    while (auto name = processes.next()) {
        if (!allDigits(*name))
            continue;
        const std::string folder = procRoot + "/" + *name;
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || info.st_uid != uid)
            continue;
        Directory descriptors(folder + "/fd");
        // A process that has ended since it was listed holds nothing; one whose descriptors may
        // not be looked at could hold anything.
        if (descriptors.error() != 0 && descriptors.error() != ENOENT &&
            descriptors.error() != ESRCH)
            return std::nullopt;
        char target[64];
        while (auto fd = descriptors.next()) {
            const std::string link = folder + "/fd/" + *fd;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted) {
                holders.push_back(static_cast<std::int32_t>(std::stol(*name)));
                break;
            }
        }
    }
    std::sort(holders.begin(), holders.end());
    return holders;
}

}  // namespace velantrix
