#include "tests/support/HostilePlaces.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velantrix::testing {
namespace {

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
    return static_cast<unsigned>(info.st_mode & 07777);
}

void HostilePlaces::makePipe(const std::string& path) {
    check(::mkfifo(path.c_str(), 0666), "mkfifo " + path);
}

void HostilePlaces::makeLink(const std::string& target, const std::string& path) {
    check(::symlink(target.c_str(), path.c_str()), "symlink " + path);
}

}  // namespace velantrix::testing
