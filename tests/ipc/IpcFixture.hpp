#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcListener.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {

// An io_context run on its own thread, standing in for a program's main thread.
class IoThread {
  public:
    IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }
    // Runs f on the io thread and waits for it.
    void run(std::function<void()> f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }

    // Lets everything already queued run, including what it queues in turn (a few rounds).
    void settle() {
        for (int i = 0; i < 4; ++i)
            run([] {});
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Counts events from any thread and lets a test wait for a count, with a generous limit that
// only a broken build reaches.
class Events {
  public:
    void add(int n = 1) {
        std::lock_guard lock(mutex_);
        count_ += n;
        changed_.notify_all();
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace velantrix::testing
