#include "platform/linux/ProcCodeIdentitySource.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

namespace velantrix {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::string> readLink(const std::string& path) {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

bool writableByOthers(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

ProcCodeIdentitySource::ProcCodeIdentitySource(std::string procRoot)
    : procRoot_(std::move(procRoot)) {}

CodeIdentity ProcCodeIdentitySource::identityOfExecutable(const std::string& exeLink) {
    CodeIdentity identity;
    std::string target;
    struct stat linkStat {};
    if (::lstat(exeLink.c_str(), &linkStat) != 0)
        return identity;
    if (S_ISLNK(linkStat.st_mode)) {
        auto read = readLink(exeLink);
        if (!read)
            return identity;
        target = std::move(*read);
    } else {
        target = exeLink;
    }
    if (target.size() > kDeletedSuffix.size() &&
        std::string_view(target).substr(target.size() - kDeletedSuffix.size()) == kDeletedSuffix)
        target.resize(target.size() - kDeletedSuffix.size());
    const auto slash = target.rfind('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return identity;
    identity.identifier = name;

    // stat through the link reaches the executable even when its name was removed.
    struct stat file {};
    if (::stat(exeLink.c_str(), &file) != 0 || writableByOthers(file))
        return identity;
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    if (folder.empty())
        folder = "/";
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0 || writableByOthers(dir))
        return identity;
    identity.team = std::to_string(file.st_uid);
    return identity;
}

CodeIdentity ProcCodeIdentitySource::identityOf(const PeerProcess& peer) const {
    if (peer.pid() <= 0 || !peer.isAlive())
        return {};
    CodeIdentity identity =
        identityOfExecutable(procRoot_ + "/" + std::to_string(peer.pid()) + "/exe");
    // The link was read by pid: it speaks for the peer only if the peer still ran afterwards.
    if (!peer.isAlive())
        return {};
    return identity;
}

CodeIdentity ProcCodeIdentitySource::ownIdentity() const {
    return identityOfExecutable(procRoot_ + "/self/exe");
}

}  // namespace velantrix
