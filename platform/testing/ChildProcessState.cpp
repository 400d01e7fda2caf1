#include "platform/testing/ChildProcessState.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velantrix::testing {

bool noChildLeftToReap() {
    int status = 0;
    errno = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::string signalName(int signal) {
    if (const char* name = ::sigabbrev_np(signal))
        return name;
    return std::to_string(signal);
}

struct ScopedInheritableSignalState::Saved {
    sigset_t mask;
    struct sigaction interrupt;
};

ScopedInheritableSignalState::ScopedInheritableSignalState() : saved_(std::make_unique<Saved>()) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_->mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &saved_->interrupt);
}

ScopedInheritableSignalState::~ScopedInheritableSignalState() {
    ::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
    ::sigaction(SIGINT, &saved_->interrupt, nullptr);
}

InheritableDescriptor::InheritableDescriptor() : fd_(::open("/dev/null", O_RDONLY)) {}

InheritableDescriptor::~InheritableDescriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace velantrix::testing
