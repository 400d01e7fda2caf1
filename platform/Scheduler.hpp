#pragma once

#include <cstdint>
#include <functional>

namespace velantrix {

// Timers and tasks on the daemon's main loop. Every periodic or delayed piece of work (sweeps,
// polls, back-offs, time-outs) goes through this interface, so tests drive it with
// testing::ManualScheduler instead of waiting. All tasks run on the main loop's thread, one at a
// time; after() and every() and cancel() are called from that thread only, post() from any.
class Scheduler {
  public:
    using Task = std::function<void()>;
    // Names a timer; 0 is never handed out, so it can stand for "no timer".
    using TimerId = std::uint64_t;

    virtual ~Scheduler() = default;

    // Runs the task once, `seconds` from now (at once, after tasks already posted, when <= 0; a
    // delay beyond a century counts as a century).
    virtual TimerId after(double seconds, Task task) = 0;
    // Runs the task every `seconds` (> 0), the first time one period from now, until cancelled.
    virtual TimerId every(double seconds, Task task) = 0;
    // Stops a timer: it does not run again, even when its time has already come. Unknown and
    // finished ids, and 0, are ignored. A task may cancel its own timer.
    virtual void cancel(TimerId id) = 0;
    // Runs the task on the main loop soon, after the tasks posted before it.
    virtual void post(Task task) = 0;
    // Seconds on a monotonic clock, for measuring durations (never stored in a record).
    virtual double monotonicNow() const = 0;
};

// Cancels its timer when replaced or destroyed: a member that owns "the" timer of a kind.
class ScopedTimer {
  public:
    ScopedTimer() = default;
    explicit ScopedTimer(Scheduler& scheduler) : scheduler_(&scheduler) {}
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    ~ScopedTimer() { cancel(); }

    void bind(Scheduler& scheduler) { scheduler_ = &scheduler; }
    void after(double seconds, Scheduler::Task task) {
        cancel();
        id_ = scheduler_->after(seconds, std::move(task));
    }
    void every(double seconds, Scheduler::Task task) {
        cancel();
        id_ = scheduler_->every(seconds, std::move(task));
    }
    void cancel() {
        if (id_ != 0 && scheduler_ != nullptr)
            scheduler_->cancel(id_);
        id_ = 0;
    }
    bool isActive() const { return id_ != 0; }
    // Forgets a one-shot timer that has run (call from its task), so isActive() turns false.
    void markFired() { id_ = 0; }

  private:
    Scheduler* scheduler_ = nullptr;
    Scheduler::TimerId id_ = 0;
};

}  // namespace velantrix
