#include "platform/linux/ProcCodeIdentitySource.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Logger.hpp"
#include "platform/linux/MountTable.hpp"
#include "platform/linux/OpenInRoot.hpp"
#include "platform/linux/OwnedFd.hpp"
#include "platform/linux/UnixSocketHolders.hpp"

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

// Whether owners mean anything on the file system holding the file: not where it is mounted
// nosuid, since the kernel itself does not honour them there, and that is how users get file
// systems of their own mounted (disk images and removable media through udisks, FUSE), with
// files owned by whoever they like.
bool ownersHonoured(const std::string& path) {
    struct statvfs fileSystem {};
    return ::statvfs(path.c_str(), &fileSystem) == 0 && (fileSystem.f_flag & ST_NOSUID) == 0;
}

// The same question for a program's own executable, judged on the system's own mount table when
// it can be read (pid 1's): a service manager may show a program the very same file systems
// mounted nosuid (systemd does with ProtectSystem= and NoNewPrivileges=), which says nothing of
// the file systems themselves. file is the executable's path as the kernel names it; path is
// where it can be looked at otherwise.
bool ownersHonouredOnTheSystem(const std::string& path, const std::string& file,
                               const std::string& systemMounts) {
    if (!systemMounts.empty())
        if (const auto table = MountTable::read(systemMounts))
            if (const MountEntry* mount = table->holding(file))
                return !mount->has("nosuid");
    return ownersHonoured(path);
}

bool stripDeleted(std::string& path) {
    if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
        path.resize(path.size() - kDeletedSuffix.size());
        return true;
    }
    return false;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The team of a file whose folder has been looked at too: the owner, when both have the same
// one and neither can be changed by anyone else.
std::optional<std::string> teamOf(const struct stat& file, const struct stat& folder) {
    if (file.st_uid != folder.st_uid || writableByOthers(file) || writableByOthers(folder))
        return std::nullopt;
    return std::to_string(file.st_uid);
}

// The team of a file already looked at, with its folder reached from the process's root folder
// without following any symbolic link: the path the kernel recorded has none, so one found on
// it now was put there since, to lead the look to another folder. Unless the file was removed,
// its name in that folder must still stand for the very file.
std::optional<std::string> teamWithFolder(const struct stat& file, const std::string& root,
                                          const std::string& path, bool removed,
                                          InRootResolution resolution) {
    const OwnedFd rootFolder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (rootFolder.get() < 0)
        return std::nullopt;
    const OwnedFd folderFd = openFolderInRoot(rootFolder.get(), folderOf(path), resolution);
    struct stat folder {};
    if (folderFd.get() < 0 || ::fstat(folderFd.get(), &folder) != 0)
        return std::nullopt;
    if (!removed) {
        struct stat named {};
        const std::string name = path.substr(path.rfind('/') + 1);
        if (::fstatat(folderFd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != file.st_dev || named.st_ino != file.st_ino)
            return std::nullopt;
    }
    return teamOf(file, folder);
}

// The value of a "Name:\tvalue" line of a status file; absent when there is none.
std::optional<std::string> statusField(const std::string& path, std::string_view name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return std::nullopt;
}

// The name of a mapping in a process's folder of mapped files: its addresses in hexadecimal
// without leading zeros, where the map list pads them to eight digits ("00400000-00409000" is
// "400000-409000" there, as a program built without PIE maps its code). Absent when the range is
// not two hexadecimal numbers.
std::optional<std::string> mappedFileName(std::string_view range) {
    const auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    std::string name;
    for (const std::string_view part : {range.substr(0, dash), range.substr(dash + 1)}) {
        std::uint64_t address = 0;
        const char* last = part.data() + part.size();
        const auto [end, error] = std::from_chars(part.data(), last, address, 16);
        if (part.empty() || error != std::errc() || end != last)
            return std::nullopt;
        char digits[16];
        char* written = std::to_chars(digits, digits + sizeof digits, address, 16).ptr;
        name.append(name.empty() ? "" : "-").append(digits, written - digits);
    }
    return name;
}

// Whether every executable file the process has mapped belongs to the team. Each file is looked
// at as mapped (through map_files, which needs privilege) or else by its path in the process's
// own view, its folder always by path. Mappings without a file (the stack, the vDSO) do not
// count; a removed file that cannot be looked at as mapped does not pass.
bool executableMappingsBelongTo(const std::string& base, const std::string& team,
                                InRootResolution resolution) {
    std::ifstream maps(base + "/maps");
    if (!maps)
        return false;
    std::map<std::string, bool> judged;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode;
        fields >> range >> permissions >> offset >> device >> inode;
        if (permissions.size() < 3 || permissions[2] != 'x')
            continue;
        std::string path;
        std::getline(fields, path);
        path.erase(0, path.find_first_not_of(' '));
        if (path.empty() || path[0] != '/')
            continue;
        auto [it, fresh] = judged.try_emplace(range + " " + path, false);
        if (fresh) {
            std::string file = path;
            const bool removed = stripDeleted(file);
            struct stat mapped {};
            const auto name = mappedFileName(range);
            std::string seenAt = base + "/map_files/" + name.value_or("");
            bool seen = name && ::stat(seenAt.c_str(), &mapped) == 0;
            if (!seen && !removed) {
                seenAt = base + "/root" + file;
                seen = ::stat(seenAt.c_str(), &mapped) == 0;
            }
            it->second = seen && ownersHonoured(seenAt) &&
                         teamWithFolder(mapped, base + "/root", file, removed, resolution) == team;
        }
        if (!it->second)
            return false;
    }
    return true;
}

}  // namespace

ProcCodeIdentitySource::ProcCodeIdentitySource(std::string procRoot, InRootResolution resolution)
    : procRoot_(std::move(procRoot)), resolution_(resolution) {}

CodeIdentity ProcCodeIdentitySource::identityOfExecutable(const std::string& exeLink,
                                                          const std::string& systemMounts) {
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
    stripDeleted(target);
    const auto slash = target.rfind('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return identity;
    identity.identifier = name;

    // stat through the link reaches the executable even when its name was removed.
    struct stat file {};
    struct stat dir {};
    if (::stat(exeLink.c_str(), &file) != 0 || ::stat(folderOf(target).c_str(), &dir) != 0 ||
        !ownersHonouredOnTheSystem(exeLink, target, systemMounts))
        return identity;
    identity.team = teamOf(file, dir);
    return identity;
}

CodeIdentity ProcCodeIdentitySource::ownForChecks() const {
    CodeIdentity own = ownIdentity();
    if (!own.identifier)
        own.team.reset();
    return own;
}

CodeIdentity ProcCodeIdentitySource::identityOfProcess(std::int32_t pid, std::uint32_t uid,
                                                       const CodeIdentity& own) const {
    const std::string base = procRoot_ + "/" + std::to_string(pid);
    // The uid the peer connected with must still own its entry: a pid handed on to another
    // user's process since is not the peer.
    struct stat entry {};
    if (::stat(base.c_str(), &entry) != 0 || entry.st_uid != uid)
        return {};
    // Names and owners mean something only in this system's own view of users and files.
    const auto userNamespace = readLink(base + "/ns/user");
    if (!userNamespace || userNamespace != readLink(procRoot_ + "/self/ns/user"))
        return {};
    auto systemMounts = readLink(procRoot_ + "/1/ns/mnt");
    if (!systemMounts)
        systemMounts = readLink(procRoot_ + "/self/ns/mnt");
    const auto mounts = readLink(base + "/ns/mnt");
    if (!mounts || mounts != systemMounts)
        return {};

    auto target = readLink(base + "/exe");
    if (!target)
        return {};
    const bool removed = stripDeleted(*target);
    const auto slash = target->rfind('/');
    const std::string name = slash == std::string::npos ? *target : target->substr(slash + 1);
    if (name.empty())
        return {};
    CodeIdentity identity;
    identity.identifier = name;
    // The file the process runs (even when its name was removed since), and its folder as the
    // process itself sees it.
    struct stat running {};
    if (::stat((base + "/exe").c_str(), &running) == 0 && ownersHonoured(base + "/exe"))
        identity.team = teamWithFolder(running, base + "/root", *target, removed, resolution_);

    if (own.team) {
        // An install only its owner can change trusts no process that another program steers:
        // a tracer, or code mapped from files of anyone else.
        const auto tracer = statusField(base + "/status", "TracerPid");
        if (!tracer || *tracer != "0")
            return {};
        if (!executableMappingsBelongTo(base, *own.team, resolution_))
            return {};
    }
    return identity;
}

CodeIdentity ProcCodeIdentitySource::identityOf(const PeerProcess& peer) const {
    if (peer.pid() <= 0 || !peer.isAlive())
        return {};
    CodeIdentity identity = identityOfProcess(peer.pid(), peer.uid(), ownForChecks());
    // Everything was read by pid: it speaks for the peer only if the peer still ran afterwards.
    if (!peer.isAlive())
        return {};
    return identity;
}

OtherHolders ProcCodeIdentitySource::otherHoldersOf(const PeerProcess& peer,
                                                    const HolderSearchLimits& limits) const {
    OtherHolders result;
    const std::string user = "uid " + std::to_string(peer.uid());
    const auto unknown = [&](const std::string& why, bool logged) {
        if (logged)
            Logger("morvane.velantrix", "CallerCheck")
                .error("cannot tell which processes hold the connection of pid " +
                       std::to_string(peer.pid()) + ": " + why);
        result.identities.clear();
        result.unknownBecause = why;
        return result;
    };
    const auto outOfTime = [&] {
        return unknown("looking through the descriptors of the processes of " + user +
                           " took longer than the check may",
                       false);
    };
    if (peer.socketInode() == 0)
        return unknown("its end of the connection could not be looked at", false);
    const auto peerEnd = unixSocketPeerInode(peer.socketInode());
    if (!peerEnd)
        return unknown("the kernel's socket diagnostics (unix_diag) did not answer", true);
    const SocketHolders found = processesHoldingSocket(procRoot_, *peerEnd, peer.uid(),
                                                       limits.maxDescriptors, limits.deadline);
    switch (found.outcome) {
        case SocketHolders::Outcome::found:
            break;
        case SocketHolders::Outcome::unreadable:
            return unknown("the descriptors of that user's processes cannot be read", true);
        case SocketHolders::Outcome::outOfTime:
            return outOfTime();
        case SocketHolders::Outcome::tooManyDescriptors: {
            const std::string most = std::to_string(limits.maxDescriptors);
            return unknown(
                "the processes of " + user + " hold " +
                    (found.descriptors > 0 ? std::to_string(found.descriptors) +
                                                 " open descriptors, more than the " + most
                                           : "more open descriptors than the " + most) +
                    " looked through to find them (ls /proc/<pid>/fd lists those of "
                    "a process; close what holds so many)",
                false);
        }
    }
    const CodeIdentity own = ownForChecks();
    for (const std::int32_t pid : found.pids) {
        if (pid == peer.pid())
            continue;
        if (std::chrono::steady_clock::now() >= limits.deadline)
            return outOfTime();
        result.identities.push_back(identityOfProcess(pid, peer.uid(), own));
    }
    return result;
}

CodeIdentity ProcCodeIdentitySource::ownIdentity() const {
    return identityOfExecutable(procRoot_ + "/self/exe", procRoot_ + "/1/mountinfo");
}

}  // namespace velantrix
