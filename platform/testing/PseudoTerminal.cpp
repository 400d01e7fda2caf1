/*
 * Opens a pseudo-terminal pair with openpty and marks both ends close-on-exec, turning failure
 * into a runtime_error carrying the strerror text. whyNoPseudoTerminal probes by opening and at
 * once closing a pair, and returns that same message or nothing.
 */
#include "platform/testing/PseudoTerminal.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velantrix::testing {

void openPseudoTerminal(int& leader, int& follower) {
    if (::openpty(&leader, &follower, nullptr, nullptr, nullptr) != 0) {
        const int error = errno;
        std::string cause = std::string("no pseudo-terminal can be opened here (openpty: ") +
                            std::strerror(error) + ")";
        // Only ENODEV and ENOENT get the devpts hint appended; any other error keeps the bare
        // openpty text.
        if (error == ENODEV || error == ENOENT)
            cause += ": devpts is not mounted on /dev/pts (as in a chroot that did not mount it)";
        throw std::runtime_error(cause);
    }
    ::fcntl(leader, F_SETFD, FD_CLOEXEC);
    ::fcntl(follower, F_SETFD, FD_CLOEXEC);
}

std::optional<std::string> whyNoPseudoTerminal() {
    try {
        int leader = -1;
        int follower = -1;
        openPseudoTerminal(leader, follower);
        ::close(follower);
        ::close(leader);
        return std::nullopt;
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

}  // namespace velantrix::testing
