#include "platform/testing/OwnProcess.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace velantrix::testing {

std::int32_t ownPid() {
    return static_cast<std::int32_t>(::getpid());
}

std::uint32_t ownEffectiveUserId() {
    return static_cast<std::uint32_t>(::geteuid());
}

bool isCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

std::string mappedSharedLibrary() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
            return line.substr(slash);
    }
    return {};
}

}  // namespace velantrix::testing
