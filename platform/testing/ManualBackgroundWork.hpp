#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "platform/BackgroundWork.hpp"
#include "platform/testing/ManualScheduler.hpp"

namespace velantrix::testing {

// Background jobs that wait until the test runs them, on the test's thread, in order.
class ManualBackgroundWork final : public BackgroundWork {
  public:
    void run(Job job) override { jobs_.push_back(std::move(job)); }

    // Runs every queued job, including those queued meanwhile; returns how many ran.
    std::size_t runAll() {
        std::size_t ran = 0;
        while (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            job();
            ++ran;
        }
        return ran;
    }
    std::size_t pending() const { return jobs_.size(); }
    // Takes the oldest queued job out without running it: a job that has not finished, for as
    // long as the test holds it (run it to have it finish late). Empty when none is queued.
    Job take() {
        if (jobs_.empty())
            return {};
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

    // Moves the main loop's time forward by `seconds`, then runs what falls due there and every
    // job handed over meanwhile, until neither has anything left to run.
    void runWith(ManualScheduler& scheduler, double seconds = 0) {
        scheduler.advance(seconds);
        while (runAll() > 0)
            scheduler.runDue();
    }

  private:
    std::deque<Job> jobs_;
};

}  // namespace velantrix::testing
