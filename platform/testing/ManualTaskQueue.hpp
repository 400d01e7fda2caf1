#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

namespace velantrix::testing {

// Stands in for the main loop's post in tests: tasks wait until the test runs them, in the
// order they were posted.
class ManualTaskQueue {
  public:
    using Task = std::function<void()>;

    // A post function that queues on this queue (the queue must outlive it).
    std::function<void(Task)> poster() {
        return [this](Task task) { tasks_.push_back(std::move(task)); };
    }

    // Runs the oldest task; false when none was queued.
    bool runOne() { return runFrom(false); }
    // Runs the task posted last, ahead of older ones (as a pool of threads may); false when none
    // was queued.
    bool runNewest() { return runFrom(true); }
    // Runs tasks, including those posted meanwhile, until none is left; returns how many ran.
    std::size_t runAll() {
        std::size_t ran = 0;
        while (runOne())
            ++ran;
        return ran;
    }
    std::size_t size() const { return tasks_.size(); }

  private:
    bool runFrom(bool newest) {
        if (tasks_.empty())
            return false;
        Task task = std::move(newest ? tasks_.back() : tasks_.front());
        if (newest)
            tasks_.pop_back();
        else
            tasks_.pop_front();
        task();
        return true;
    }

    std::deque<Task> tasks_;
};

}  // namespace velantrix::testing
