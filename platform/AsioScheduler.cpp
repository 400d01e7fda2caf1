#include "platform/AsioScheduler.hpp"

#include <chrono>

#include <asio/post.hpp>

namespace velantrix {
namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
    if (!(seconds > 0))
        return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

AsioScheduler::~AsioScheduler() {
    for (auto& [id, timer] : timers_)
        timer->timer.cancel();
}

Scheduler::TimerId AsioScheduler::after(double seconds, Task task) {
    return start(seconds, 0, std::move(task));
}

Scheduler::TimerId AsioScheduler::every(double seconds, Task task) {
    // A period of zero would spin; the smallest period is one millisecond.
    return start(seconds, seconds > 0.001 ? seconds : 0.001, std::move(task));
}

Scheduler::TimerId AsioScheduler::start(double delay, double period, Task task) {
    const TimerId id = nextId_++;
    auto timer = std::make_shared<Timer>(io_, period, std::move(task));
    timers_.emplace(id, timer);
    timer->timer.expires_after(toDuration(delay));
    arm(id, timer);
    return id;
}

void AsioScheduler::arm(TimerId id, const std::shared_ptr<Timer>& timer) {
    std::weak_ptr<Timer> weak = timer;
    timer->timer.async_wait([this, id, weak](const std::error_code& error) {
        auto timer = weak.lock();
        if (error || !timer)
            return;
        auto it = timers_.find(id);
        if (it == timers_.end() || it->second != timer)
            return;  // cancelled after its time had come
        if (timer->period > 0) {
            timer->timer.expires_at(timer->timer.expiry() + toDuration(timer->period));
            arm(id, timer);
        } else {
            timers_.erase(it);
        }
        // Keep the task alive while it runs, even if it cancels its own timer.
        auto keep = timer;
        keep->task();
    });
}

void AsioScheduler::cancel(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    it->second->timer.cancel();
    timers_.erase(it);
}

void AsioScheduler::post(Task task) {
    asio::post(io_, std::move(task));
}

double AsioScheduler::monotonicNow() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace velantrix
