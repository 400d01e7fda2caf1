/*
 * Wraps the POSIX calls that set up what another local user could leave in a test's way: files
 * owned by uid 65534, loose permission bits, named pipes and symbolic links. Every wrapper but
 * canGiveAway goes through check, so a failing call throws instead of leaving a place unspoiled.
 * spoiledFolders packages three of these as ways to spoil an existing folder.
 */
#include "tests/support/HostilePlaces.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace velantrix::testing {
namespace {

// A nonzero result becomes std::system_error carrying errno and the call with its path, such as
// "chmod /tmp/x".
void check(int result, const std::string& what) {
    if (result != 0)
        throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

bool HostilePlaces::canGiveAway() {
    return ::geteuid() == 0;
}

void HostilePlaces::giveToNobody(const std::string& path) {
    check(::lchown(path.c_str(), nobody, nobody), "lchown " + path);
}

void HostilePlaces::setMode(const std::string& path, unsigned mode) {
    check(::chmod(path.c_str(), static_cast<mode_t>(mode)), "chmod " + path);
}

unsigned HostilePlaces::modeOf(const std::string& path) {
    struct stat info {};
    check(::lstat(path.c_str(), &info), "lstat " + path);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return static_cast<unsigned>(info.st_mode & 07777);
}

void HostilePlaces::makePipe(const std::string& path) {
    check(::mkfifo(path.c_str(), 0666), "mkfifo " + path);
}

void HostilePlaces::makeLink(const std::string& target, const std::string& path) {
    check(::symlink(target.c_str(), path.c_str()), "symlink " + path);
}

std::vector<SpoiledFolder> HostilePlaces::spoiledFolders() {
    return {
        {"another user's folder", true, [](const std::string& folder) { giveToNobody(folder); },
         "owned by uid 65534, not by uid " + std::to_string(::geteuid())},
        {"a folder open to everyone", false,
         [](const std::string& folder) { setMode(folder, 0777); },
         "writable by group or others (mode 0777)"},
        {"a link to a folder of the user's", false,
         [](const std::string& folder) {
             // The content moves to path + ".real" and the link at the old path points there, so
             // it is still reached through the same path.
             std::filesystem::rename(folder, folder + ".real");
             makeLink(folder + ".real", folder);
         },
         "a symbolic link"},
    };
}

}  // namespace velantrix::testing
