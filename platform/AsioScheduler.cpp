#include "platform/AsioScheduler.hpp"

#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/post.hpp>

namespace velantrix {
namespace {

// The longest delay a timer is given: a century, far beyond any the daemon means, and still far
// from what the clock's count of nanoseconds can hold. A later time (an expiry read from a file,
// say) is cut to it; it does not overflow into a time already past, which would fire at once and,
// for a task that sets its timer again, for ever.
constexpr double kLongestDelaySeconds = 100.0 * 365 * 24 * 3600;

std::chrono::steady_clock::duration toDuration(double seconds) {
    if (!(seconds > 0))
        return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, kLongestDelaySeconds)));
}

int openKernelTimer() {
    // The steady clock is the monotonic clock: deadlines are given to the kernel as they are.
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create a timer");
    return fd;
}

}  // namespace

AsioScheduler::AsioScheduler(asio::io_context& io) : io_(io), state_(std::make_shared<State>(io)) {
    state_->descriptor.assign(openKernelTimer());
}

AsioScheduler::~AsioScheduler() {
    state_->closed = true;
    state_->timers.clear();
    state_->queue.clear();
    std::error_code ignored;
    state_->descriptor.close(ignored);
}

Scheduler::TimerId AsioScheduler::after(double seconds, Task task) {
    return start(toDuration(seconds), Clock::duration::zero(), std::move(task));
}

Scheduler::TimerId AsioScheduler::every(double seconds, Task task) {
    // A period of zero would spin; the smallest period is one millisecond.
    return start(toDuration(seconds), toDuration(seconds > 0.001 ? seconds : 0.001),
                 std::move(task));
}

Scheduler::TimerId AsioScheduler::start(Clock::duration delay, Clock::duration period, Task task) {
    const TimerId id = nextId_++;
    const Clock::time_point due = Clock::now() + delay;
    state_->timers.emplace(id, Timer{due, period, std::make_shared<Task>(std::move(task))});
    state_->queue.emplace(due, id);
    rearm(state_);
    return id;
}

void AsioScheduler::cancel(TimerId id) {
    auto it = state_->timers.find(id);
    if (it == state_->timers.end())
        return;
    state_->queue.erase({it->second.due, id});
    state_->timers.erase(it);
    rearm(state_);
}

void AsioScheduler::rearm(const std::shared_ptr<State>& state) {
    const Clock::time_point next =
        state->queue.empty() ? Clock::time_point{} : state->queue.begin()->first;
    if (next != state->armedFor) {
        itimerspec when{};
        if (next != Clock::time_point{}) {
            // An absolute time of zero would disarm: the earliest time given is 1 ns.
            const auto since =
                std::max<Clock::duration>(next.time_since_epoch(), std::chrono::nanoseconds(1));
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
            when.it_value.tv_sec = static_cast<time_t>(seconds.count());
            when.it_value.tv_nsec = static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
        }
        if (timerfd_settime(state->descriptor.native_handle(), TFD_TIMER_ABSTIME, &when, nullptr) ==
            0)
            state->armedFor = next;
    }
    if (state->queue.empty()) {
        // Nothing to wait for: the pending read goes, so that the loop may end.
        if (state->reading) {
            std::error_code ignored;
            state->descriptor.cancel(ignored);
        }
        return;
    }
    if (state->reading)
        return;
    state->reading = true;
    std::weak_ptr<State> weak = state;
    state->descriptor.async_read_some(asio::buffer(&state->expirations, sizeof state->expirations),
                                      [weak](const std::error_code& error, std::size_t) {
                                          const auto state = weak.lock();
                                          if (!state || state->closed)
                                              return;
                                          state->reading = false;
                                          if (error && error != asio::error::operation_aborted)
                                              return;
                                          runDue(state);
                                      });
}

void AsioScheduler::runDue(const std::shared_ptr<State>& state) {
    // The timers due now, each run once: a repeating timer that is behind runs again on a later
    // turn of the loop, after whatever else waits there.
    const Clock::time_point now = Clock::now();
    std::vector<TimerId> due;
    for (const auto& [time, id] : state->queue) {
        if (time > now)
            break;
        due.push_back(id);
    }
    for (const TimerId id : due) {
        if (state->closed)
            return;  // a task ended the scheduler
        auto it = state->timers.find(id);
        if (it == state->timers.end())
            continue;  // cancelled by a task that ran before it
        Timer& timer = it->second;
        state->queue.erase({timer.due, id});
        // Keep the task alive while it runs, even if it cancels its own timer.
        const std::shared_ptr<Task> task = timer.task;
        if (timer.period > Clock::duration::zero()) {
            timer.due += timer.period;
            state->queue.emplace(timer.due, id);
        } else {
            state->timers.erase(it);
        }
        (*task)();
    }
    if (!state->closed)
        rearm(state);
}

void AsioScheduler::post(Task task) {
    asio::post(io_, std::move(task));
}

double AsioScheduler::monotonicNow() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace velantrix
