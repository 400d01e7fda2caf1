/*
 * Helpers for tests that start child processes. They fork and kill children, tell whether any
 * child is left to reap, and wait on a process through a pidfd. Two scoped objects put the process
 * into signal and descriptor state that a later started program should not inherit, and restore it
 * on destruction.
 */
#include "platform/testing/ChildProcessState.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velantrix::testing {

bool noChildLeftToReap() {
    int status = 0;
    // errno is cleared so ECHILD can only come from this waitpid. A result of 0 (children still
    // run) or a reaped pid gives false.
    errno = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::int32_t runInForkedProcess(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

void killAndReap(std::int32_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // Only EINTR retries; any other failure, such as pid not being a child, ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool endsWithin(std::int32_t pid, double seconds) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // A process that no longer exists counts as ended.
    if (pidfd < 0)
        return errno == ESRCH;
    pollfd ready{pidfd, POLLIN, 0};
    // A pidfd turns readable when the process ends. Seconds 0.5 becomes a 500 ms poll timeout.
    const bool ended = ::poll(&ready, 1, static_cast<int>(seconds * 1000)) == 1;
    ::close(pidfd);
    if (!ended)
        ::kill(pid, SIGKILL);
    return ended;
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
