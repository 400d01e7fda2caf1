#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/Scheduler.hpp"
#include "platform/testing/ManualClock.hpp"

namespace velantrix::testing {

// A scheduler whose time moves only when a test moves it. advance() runs every timer that falls
// due, in order of due time (then of creation), with the clock given to the constructor set to
// each timer's time while it runs; posted tasks count as due at once and run before the next
// timer. Single-threaded, like the tests that use it, but for post(), which any thread may call
// (a background job hands its result back that way).
class ManualScheduler final : public Scheduler {
  public:
    explicit ManualScheduler(ManualClock& clock) : clock_(clock) {}

    TimerId after(double seconds, Task task) override {
        return add(elapsed_ + (seconds > 0 ? seconds : 0), 0, std::move(task));
    }
    TimerId every(double seconds, Task task) override {
        return add(elapsed_ + seconds, seconds, std::move(task));
    }
    void cancel(TimerId id) override {
        for (auto it = due_.begin(); it != due_.end(); ++it) {
            if (it->second.id == id) {
                due_.erase(it);
                return;
            }
        }
    }
    void post(Task task) override {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(task));
    }
    double monotonicNow() const override { return elapsed_; }

    // Runs what is due now: posted tasks, and timers whose time has come.
    void runDue() { advance(0); }

    // Moves time forward by `seconds`, running everything that falls due on the way.
    void advance(double seconds) {
        const double target = elapsed_ + seconds;
        for (;;) {
            runPosted();
            auto next = due_.begin();
            if (next == due_.end() || next->first.first > target)
                break;
            Entry entry = std::move(next->second);
            const double at = next->first.first;
            due_.erase(next);
            moveTo(at);
            if (entry.period > 0)
                add(at + entry.period, entry.period, entry.task, entry.id);
            entry.task();
        }
        moveTo(target);
    }

    // Timers waiting to run (posted tasks not counted).
    std::size_t pendingTimers() const { return due_.size(); }
    std::size_t pendingPosts() const {
        std::lock_guard lock(postedMutex_);
        return posted_.size();
    }
    // Seconds until the next timer, or -1 when none is set.
    double nextDueIn() const { return due_.empty() ? -1 : due_.begin()->first.first - elapsed_; }

  private:
    struct Entry {
        TimerId id;
        double period;
        Task task;
    };

    TimerId add(double at, double period, Task task, TimerId reuse = 0) {
        const TimerId id = reuse != 0 ? reuse : nextId_++;
        due_.emplace(std::make_pair(at, sequence_++), Entry{id, period, std::move(task)});
        return id;
    }

    void runPosted() {
        for (;;) {
            Task task;
            {
                std::lock_guard lock(postedMutex_);
                if (posted_.empty())
                    return;
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
        }
    }

    void moveTo(double at) {
        if (at > elapsed_) {
            clock_.advance(at - elapsed_);
            elapsed_ = at;
        }
    }

    ManualClock& clock_;
    double elapsed_ = 0;
    TimerId nextId_ = 1;
    std::uint64_t sequence_ = 0;
    std::map<std::pair<double, std::uint64_t>, Entry> due_;
    mutable std::mutex postedMutex_;
    std::deque<Task> posted_;  // guarded by postedMutex_
};

}  // namespace velantrix::testing
