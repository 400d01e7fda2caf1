#include "platform/BackgroundWork.hpp"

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
    std::lock_guard lock(mutex_);
    auto& worker = workers_.emplace_back();
    worker.thread = std::thread([this, &worker, job = std::move(job)] {
        job();
        std::lock_guard done(mutex_);
        worker.done = true;
    });
}

}  // namespace velantrix
