/*
 * Reads and sets the soft RLIMIT_NOFILE limit through getrlimit and setrlimit, writing back the
 * hard limit as read.
 */
#include "platform/OpenFileLimit.hpp"

#include <sys/resource.h>

namespace velantrix {

long openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    return static_cast<long>(limit.rlim_cur);
}

bool setOpenFileLimit(long value) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || value < 0)
        return false;
    const auto wanted = static_cast<rlim_t>(value);
    // A wanted value above a finite hard limit is clamped: asking 100000 under a hard 4096 sets
    // 4096, while an unlimited hard limit takes any value.
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY || wanted <= limit.rlim_max ? wanted : limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace velantrix
