#include "platform/testing/ProcessTracer.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace velantrix::testing {

ProcessTracer::ProcessTracer(std::int32_t pid) : pid_(pid) {
    traced_ = ::ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) == 0;
}

ProcessTracer::~ProcessTracer() {
    if (!traced_)
        return;
    // A seized process must be stopped before it can be let go.
    if (::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0) {
        int status = 0;
        ::waitpid(pid_, &status, __WALL);
        ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    }
}

}  // namespace velantrix::testing
