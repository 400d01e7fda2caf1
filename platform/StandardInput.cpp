/*
 * Thin wrappers over isatty, poll and read on one descriptor, which hand back results as plain
 * values.
 */
#include "platform/StandardInput.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace velantrix::input {

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

PollOutcome pollReadable(int fd, int timeoutMilliseconds) {
    pollfd entry{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, so it becomes 0 and poll returns at once.
    const int ready = ::poll(&entry, 1, timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds);
    PollOutcome outcome;
    outcome.ready = ready;
    if (ready > 0) {
        outcome.readable = (entry.revents & POLLIN) != 0;
        outcome.hungUp = (entry.revents & POLLHUP) != 0;
    }
    return outcome;
}

SystemCallResult read(int fd, char* buffer, std::size_t count) {
    const long value = ::read(fd, buffer, count);
    // errno is taken right after read, before another call can overwrite it.
    return SystemCallResult{value, value < 0 ? errno : 0};
}

}  // namespace velantrix::input
