#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "platform/Scheduler.hpp"

namespace velantrix {

// The real main loop's timers, run by the thread that runs the io_context. A repeating timer
// keeps its own pace (each expiry one period after the previous one), so a slow task does not
// push later runs back.
//
// The timers share one kernel timer armed for the earliest of them, re-armed when that one is
// cancelled and disarmed when none is left: a loop with no timer due sleeps until something
// happens, with no wake-up for a cancelled timer nor a periodic one of the loop's own. While no
// timer is set the loop holds no work for them, so run() returns once nothing else is left.
class AsioScheduler final : public Scheduler {
  public:
    explicit AsioScheduler(asio::io_context& io);
    ~AsioScheduler() override;
    AsioScheduler(const AsioScheduler&) = delete;
    AsioScheduler& operator=(const AsioScheduler&) = delete;

    TimerId after(double seconds, Task task) override;
    TimerId every(double seconds, Task task) override;
    void cancel(TimerId id) override;
    void post(Task task) override;
    double monotonicNow() const override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::time_point due;
        Clock::duration period;  // zero for a one-shot timer
        std::shared_ptr<Task> task;
    };
    // What the kernel timer's completion reaches, which may come after the scheduler is gone.
    struct State {
        explicit State(asio::io_context& io) : descriptor(io) {}
        asio::posix::stream_descriptor descriptor;
        std::map<TimerId, Timer> timers;
        std::set<std::pair<Clock::time_point, TimerId>> queue;  // by due time, then id
        Clock::time_point armedFor{};                           // zero: disarmed
        bool reading = false;
        bool closed = false;  // the scheduler is gone
        std::uint64_t expirations = 0;
    };

    TimerId start(Clock::duration delay, Clock::duration period, Task task);
    static void rearm(const std::shared_ptr<State>& state);
    static void runDue(const std::shared_ptr<State>& state);

    asio::io_context& io_;
    std::shared_ptr<State> state_;
    TimerId nextId_ = 1;
};

}  // namespace velantrix
