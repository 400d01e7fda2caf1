/*
 * Runs a poll loop on a thread of its own over the watched descriptor and an eventfd. The
 * constructor starts the thread, and run alternates onReady with waitForInput. The destructor
 * signals the eventfd, joins the thread and only then calls cleanup, so cleanup never runs while
 * the loop still uses the descriptor.
 */
#include "platform/linux/PollThread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace velantrix {

PollThread::PollThread(int fd, Ready onReady, std::function<void()> onEnded,
                       std::function<void()> cleanup)
    : fd_(fd),
      onReady_(std::move(onReady)),
      onEnded_(std::move(onEnded)),
      cleanup_(std::move(cleanup)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        const int error = errno;
        // A constructor that throws runs no destructor, so cleanup has to be called here.
        if (cleanup_)
            cleanup_();
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

PollThread::~PollThread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    if (cleanup_)
        cleanup_();
}

void PollThread::run() {
    bool ready = true;
    while (ready) {
        if (!onReady_())
            break;
        ready = waitForInput();
    }
    // A stop asked for by the destructor ends quietly, without onEnded.
    if (stopped_)
        return;
    if (onEnded_)
        onEnded_();
}

bool PollThread::waitForInput() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // The wake descriptor is checked first, so a stop wins over input that is also pending.
        if (fds[1].revents != 0) {
            stopped_ = true;
            return false;
        }
        if (fds[0].revents & (POLLERR | POLLNVAL))
            return false;
        // POLLHUP alone counts as input, so onReady gets to read the end of the stream and return
        // false.
        if (fds[0].revents != 0)
            return true;
    }
}

}  // namespace velantrix
