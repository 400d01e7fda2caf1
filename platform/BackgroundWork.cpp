#include "platform/BackgroundWork.hpp"

#include <system_error>
#include <utility>

namespace velantrix {

ThreadBackgroundWork::~ThreadBackgroundWork() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        if (worker.thread.joinable())
            worker.thread.join();
}

void ThreadBackgroundWork::joinFinished() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->done)
                finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    for (auto& worker : finished)
        worker.thread.join();
}

void ThreadBackgroundWork::run(Job job) {
    joinFinished();
    {
        std::lock_guard lock(mutex_);
        auto& worker = workers_.emplace_back();
        try {
            worker.thread = std::thread([this, &worker, job] {
                job();
                std::lock_guard done(mutex_);
                worker.done = true;
            });
            return;
        } catch (const std::system_error&) {
            workers_.pop_back();  // no thread to be had (a resource limit)
        }
    }
    // Late is better than never: a lock or a cue's end must still happen.
    job();
}

}  // namespace velantrix
