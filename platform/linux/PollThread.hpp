#pragma once

#include <functional>
#include <thread>

#include "platform/Subscription.hpp"

namespace velantrix {

// Watches one descriptor on a thread of its own: calls onReady once at the start (to drain what
// is already buffered) and then whenever the descriptor is readable, until the watch is
// destroyed, or until onReady returns false or the descriptor fails, which calls onEnded on the
// thread. The destructor wakes the thread, waits for it, then runs cleanup (which typically
// closes the descriptor).
class PollThread final : public Subscription {
  public:
    using Ready = std::function<bool()>;

    // Throws std::system_error when the wake-up descriptor cannot be made (cleanup then runs).
    PollThread(int fd, Ready onReady, std::function<void()> onEnded, std::function<void()> cleanup);
    ~PollThread() override;

  private:
    void run();
    // Waits for the descriptor; false once the watch is stopped or the source has ended.
    bool waitForInput();

    int fd_;
    int wake_ = -1;
    bool stopped_ = false;  // the thread's own: it saw the stop request
    Ready onReady_;
    std::function<void()> onEnded_;
    std::function<void()> cleanup_;
    std::thread thread_;
};

}  // namespace velantrix
