#include "platform/BackgroundWork.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace velantrix {

ThreadBackgroundWork::ThreadBackgroundWork(std::size_t maxThreads)
    : maxThreads_(std::max<std::size_t>(1, maxThreads)) {}

ThreadBackgroundWork::~ThreadBackgroundWork() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads)
        thread.join();
}

std::size_t ThreadBackgroundWork::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void ThreadBackgroundWork::run(Job job) {
    {
        std::unique_lock lock(mutex_);
        if (!stopping_) {
            jobs_.push_back(std::move(job));
            if (idle_ >= jobs_.size() || threads_.size() >= maxThreads_) {
                lock.unlock();
                wake_.notify_one();
                return;
            }
            try {
                threads_.emplace_back([this] { work(); });
                return;
            } catch (const std::system_error&) {
                // No thread to be had (a resource limit): a running thread takes it in turn.
                if (!threads_.empty())
                    return;
                job = std::move(jobs_.back());
                jobs_.pop_back();
            }
        }
        // Otherwise given by a job while the threads wind down: run it here too.
    }
    // Late is better than never: a lock or a cue's end must still happen.
    job();
}

void ThreadBackgroundWork::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty())
            return;  // stopping, and every job given has run
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace velantrix
