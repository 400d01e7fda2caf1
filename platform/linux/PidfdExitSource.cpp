/*
 * Reports when watched processes end. start checks that the kernel has pidfds, builds an epoll set
 * holding an eventfd and starts a thread that runs run. watch adds one pidfd per process to that
 * set, and the thread takes one ready pidfd at a time. forget drops its registration under mutex_,
 * then notify gets the pid outside the lock. stop wakes the thread through the eventfd, joins it
 * and closes every descriptor that is left.
 */
#include "platform/linux/PidfdExitSource.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace velantrix {
namespace {

int openPidfd(std::int32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool isAlive(std::int32_t pid) {
    // EPERM means a process with that id exists but may not be signalled by this one, so it still
    // counts as alive.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

PidfdExitSource::PidfdExitSource(Logger log) : log_(std::move(log)) {}

PidfdExitSource::~PidfdExitSource() {
    stop();
}

bool PidfdExitSource::start(Notify notify) {
    // A second start while the thread runs changes nothing and keeps the first notify.
    if (thread_.joinable())
        return true;
    // A kernel without pidfds (before 5.3) cannot tell exits: say so rather than report every
    // watched process as gone.
    const int own = openPidfd(::getpid());
    if (own < 0 && errno == ENOSYS) {
        log_.error("process exits cannot be watched: the kernel has no pidfd_open");
        return false;
    }
    if (own >= 0)
        ::close(own);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
        log_.error(std::string("process exits cannot be watched: ") + std::strerror(errno));
        // closeQueue closes whichever of the two descriptors was made and resets both to -1, so
        // later calls see the source as not started.
        closeQueue();
        return false;
    }
    // Stored before the thread exists, since run calls it without taking the lock.
    notify_ = std::move(notify);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        log_.error(std::string("process exits cannot be watched: ") + error.what());
        closeQueue();
        return false;
    }
    return true;
}

void PidfdExitSource::closeQueue() {
    for (int* fd : {&wake_, &epoll_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool PidfdExitSource::watch(std::int32_t pid) {
    // epoll_ is -1 before start and after stop, so a watch then fails at once.
    if (epoll_ < 0 || pid <= 0)
        return false;
    // A registration that fails for a process that lives on (out of descriptors, say) must not
    // report it gone: its exit goes unseen here, and the idle sweep notices dead processes.
    const auto cannotWatch = [&](int error) {
        if (error == ESRCH || !isAlive(pid))
            return false;
        log_.error("cannot watch process " + std::to_string(pid) +
                   " for its exit: " + std::strerror(error));
        return true;
    };
    const int pidfd = openPidfd(pid);
    if (pidfd < 0)
        return cannotWatch(errno);
    std::lock_guard lock(mutex_);
    // The entry goes in, under the lock, before the pidfd joins the set. A process that has
    // already ended makes the pidfd ready at once, and the thread's forget must then find its pid,
    // waiting on the lock until it is there.
    pids_[pidfd] = pid;
    epoll_event event{};
    // The pidfd stays readable once its process has ended, so one shot keeps epoll from handing it
    // over again before forget removes it.
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = pidfd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
        const int error = errno;
        pids_.erase(pidfd);
        ::close(pidfd);
        return cannotWatch(error);
    }
    return true;
}

std::int32_t PidfdExitSource::forget(int pidfd) {
    std::lock_guard lock(mutex_);
    const auto found = pids_.find(pidfd);
    if (found == pids_.end())
        return -1;
    const std::int32_t pid = found->second;
    pids_.erase(found);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
    ::close(pidfd);
    return pid;
}

void PidfdExitSource::run() {
    for (;;) {
        epoll_event event{};
        const int ready = ::epoll_wait(epoll_, &event, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return;
        if (ready == 0)
            continue;
        if (event.data.fd == wake_)
            return;
        // forget returns -1 when the pidfd is no longer in pids_, and only a positive pid is
        // reported.
        const std::int32_t pid = forget(event.data.fd);
        if (pid > 0)
            notify_(pid);
    }
}

void PidfdExitSource::stop() {
    if (!thread_.joinable())
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard lock(mutex_);
        // The thread has stopped, so these processes can no longer be reported; only their pidfds
        // are closed.
        for (const auto& [pidfd, pid] : pids_)
            ::close(pidfd);
        pids_.clear();
    }
    closeQueue();
}

}  // namespace velantrix
