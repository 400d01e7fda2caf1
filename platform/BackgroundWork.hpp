#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velantrix {

// Runs blocking jobs (external programs the caller does not wait for) away from the main loop.
// A job must hop back to the main loop through Scheduler::post to touch its state.
class BackgroundWork {
  public:
    using Job = std::function<void()>;
    virtual ~BackgroundWork() = default;
    virtual void run(Job job) = 0;
};

// A few threads, started as jobs arrive, that run the jobs in the order given; a job that finds
// every thread busy waits its turn. The destructor runs every job already given, then joins the
// threads. When no thread can be started at all, the job runs on the caller's thread.
class ThreadBackgroundWork final : public BackgroundWork {
  public:
    // Enough for a lock and a few sounds at once, with room to spare for players still running
    // to their time-out, beside the daemon's sensor reads that a wedged firmware holds (two for
    // each of the lid, the batteries and the temperature).
    static constexpr std::size_t defaultThreads = 14;

    explicit ThreadBackgroundWork(std::size_t maxThreads = defaultThreads);
    ~ThreadBackgroundWork() override;
    ThreadBackgroundWork(const ThreadBackgroundWork&) = delete;
    ThreadBackgroundWork& operator=(const ThreadBackgroundWork&) = delete;

    void run(Job job) override;

    // Threads started so far (never more than maxThreads).
    std::size_t threadCount() const;

  private:
    void work();

    const std::size_t maxThreads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;              // guarded by mutex_
    std::size_t idle_ = 0;              // threads waiting for a job; guarded by mutex_
    bool stopping_ = false;             // guarded by mutex_
    std::vector<std::thread> threads_;  // guarded by mutex_
};

}  // namespace velantrix
