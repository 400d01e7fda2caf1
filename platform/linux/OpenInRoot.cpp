#include "platform/linux/OpenInRoot.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Logger.hpp"

namespace velantrix {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

OwnedFd byOpenat2(int root, const std::string& path) {
    open_how how{};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return OwnedFd(static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)));
}

// One name at a time, each opened beneath the folder before it without following a link (a link
// opened as a folder with O_NOFOLLOW fails). With no link followed, ".." is the folder the walk
// came from, so going back one step on the way down is the same; at root it stays there.
OwnedFd byWalk(int root, const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;  // as openat2 answers it
        return OwnedFd();
    }
    std::vector<OwnedFd> folders;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (!folders.empty())
                folders.pop_back();
            continue;
        }
        OwnedFd next(::openat(folders.empty() ? root : folders.back().get(), name.c_str(),
                              kFolderFlags | O_NOFOLLOW));
        if (next.get() < 0)
            return next;
        folders.push_back(std::move(next));
    }
    if (folders.empty())
        return OwnedFd(::openat(root, ".", kFolderFlags));
    return std::move(folders.back());
}

// Whether openat2 was refused as a call rather than failing on the path.
bool refused(int error) {
    return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG;
}

}  // namespace

OwnedFd openFolderInRoot(int root, const std::string& path, InRootResolution resolution) {
    if (resolution == InRootResolution::walk)
        return byWalk(root, path);
    OwnedFd folder = byOpenat2(root, path);
    if (folder.get() >= 0 || resolution == InRootResolution::openat2 || !refused(errno))
        return folder;
    const int error = errno;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        Logger("morvane.velantrix", "CallerCheck")
            .info("openat2 is refused here (" +
                  std::error_code(error, std::generic_category()).message() +
                  ") — folders are opened one name at a time instead");
    return byWalk(root, path);
}

}  // namespace velantrix
