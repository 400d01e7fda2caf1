/*
 * Reads the calling thread's CPU clock and turns its seconds and nanoseconds into one count of
 * seconds.
 */
#include "platform/ThreadCpuTime.hpp"

#include <time.h>

namespace velantrix {

double threadCpuSeconds() {
    timespec used{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0)
        return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace velantrix
