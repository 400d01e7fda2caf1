#include "platform/linux/PidfdExitSource.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velantrix {

PidfdExitSource::~PidfdExitSource() {
    stop();
}

bool PidfdExitSource::start(Notify notify) {
    if (epoll_ >= 0)
        return true;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0)
        return false;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    if (wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
        if (wake_ >= 0)
            ::close(wake_);
        ::close(epoll_);
        wake_ = epoll_ = -1;
        return false;
    }
    notify_ = std::move(notify);
    thread_ = std::thread([this] { run(); });
    return true;
}

bool PidfdExitSource::watch(std::int32_t pid) {
    if (epoll_ < 0 || pid <= 0)
        return false;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return false;  // ESRCH: gone already
    std::lock_guard lock(mutex_);
    pids_[pidfd] = pid;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = pidfd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
        pids_.erase(pidfd);
        ::close(pidfd);
        return false;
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
        const std::int32_t pid = forget(event.data.fd);
        if (pid > 0)
            notify_(pid);
    }
}

void PidfdExitSource::stop() {
    if (epoll_ < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard lock(mutex_);
        for (const auto& [pidfd, pid] : pids_)
            ::close(pidfd);
        pids_.clear();
    }
    ::close(wake_);
    ::close(epoll_);
    wake_ = epoll_ = -1;
}

}  // namespace velantrix
