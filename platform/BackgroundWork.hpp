#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velantrix {

// Runs blocking jobs (external programs the caller does not wait for) away from the main loop.
// A job must hop back to the main loop through Scheduler::post to touch its state.
class BackgroundWork {
  public:
    using Job = std::function<void()>;
    virtual ~BackgroundWork() = default;
    virtual void run(Job job) = 0;
};

// One thread per job. Finished threads are joined at the next run(); the destructor waits for
// every job still running. When no thread can be started, the job runs on the caller's thread.
class ThreadBackgroundWork final : public BackgroundWork {
  public:
    ThreadBackgroundWork() = default;
    ~ThreadBackgroundWork() override;
    ThreadBackgroundWork(const ThreadBackgroundWork&) = delete;
    ThreadBackgroundWork& operator=(const ThreadBackgroundWork&) = delete;

    void run(Job job) override;

  private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    void joinFinished();

    std::mutex mutex_;
    std::list<Worker> workers_;
};

}  // namespace velantrix
