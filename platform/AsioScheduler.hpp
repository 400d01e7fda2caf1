#pragma once

#include <map>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "platform/Scheduler.hpp"

namespace velantrix {

// The real main loop's timers: steady timers on one io_context, run by the thread that runs it.
// A repeating timer keeps its own pace (each expiry one period after the previous one), so a slow
// task does not push later runs back.
class AsioScheduler final : public Scheduler {
  public:
    explicit AsioScheduler(asio::io_context& io) : io_(io) {}
    ~AsioScheduler() override;
    AsioScheduler(const AsioScheduler&) = delete;
    AsioScheduler& operator=(const AsioScheduler&) = delete;

    TimerId after(double seconds, Task task) override;
    TimerId every(double seconds, Task task) override;
    void cancel(TimerId id) override;
    void post(Task task) override;
    double monotonicNow() const override;

  private:
    struct Timer {
        Timer(asio::io_context& io, double period, Task task)
            : timer(io), period(period), task(std::move(task)) {}
        asio::steady_timer timer;
        double period;  // 0 for a one-shot timer
        Task task;
    };

    TimerId start(double delay, double period, Task task);
    void arm(TimerId id, const std::shared_ptr<Timer>& timer);

    asio::io_context& io_;
    std::map<TimerId, std::shared_ptr<Timer>> timers_;
    TimerId nextId_ = 1;
};

}  // namespace velantrix
