#pragma once

#include <chrono>

#include "platform/BackgroundWork.hpp"
#include "platform/SystemSleep.hpp"

namespace velantrix {

// Sleep and wake through systemd-logind: its PrepareForSleep signal (true before sleeping, false
// after waking) on a bus connection of its own, watched on a thread of its own; and its Suspend
// call for the request to sleep now, made on another thread (the destructor waits for it).
class LogindSystemSleep final : public SystemSleep {
  public:
    explicit LogindSystemSleep(std::chrono::milliseconds callTimeout = std::chrono::seconds(10))
        : callTimeout_(callTimeout) {}

    std::unique_ptr<Subscription> watch(Handler onEvent, SourceLost onLost) override;
    void sleepNow(SleepAnswer done) override;
    // Asks logind to suspend on the caller's thread. Throws SystemSleepError when it refuses or
    // cannot be asked.
    void suspendNow() const;

  private:
    std::chrono::milliseconds callTimeout_;
    ThreadBackgroundWork work_;
};

}  // namespace velantrix
