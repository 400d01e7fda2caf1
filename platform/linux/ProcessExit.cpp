/*
 * Wraps POSIX process calls: an exit that skips exit handlers, the real user id and the process
 * id.
 */
#include "platform/ProcessExit.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/Logger.hpp"

namespace velantrix {

void exitProcessNow(int status) {
    Logger::flush();
    // _exit does not flush stdio buffers, so they are flushed here.
    std::fflush(nullptr);
    ::_exit(status);
}

std::uint32_t realUserId() {
    return static_cast<std::uint32_t>(::getuid());
}

std::int32_t ownProcessId() {
    return static_cast<std::int32_t>(::getpid());
}

}  // namespace velantrix
