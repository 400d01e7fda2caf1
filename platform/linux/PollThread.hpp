#pragma once

#include <functional>
#include <thread>

#include "platform/Subscription.hpp"

namespace velantrix {

// Watches one descriptor on a thread of its own: calls onReady once at the start (to drain what
// is already buffered) and then whenever the descriptor is readable, until onReady returns false
// or the watch is destroyed. The destructor wakes the thread, waits for it, then runs cleanup
// (which typically closes the descriptor).
class PollThread final : public Subscription {
  public:
    using Ready = std::function<bool()>;

    // Throws std::system_error when the wake-up descriptor cannot be made (cleanup then runs).
    PollThread(int fd, Ready onReady, std::function<void()> cleanup);
    ~PollThread() override;

  private:
    void run();

    int fd_;
    int wake_ = -1;
    Ready onReady_;
    std::function<void()> cleanup_;
    std::thread thread_;
};

}  // namespace velantrix
