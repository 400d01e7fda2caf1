#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VelantrixDaemon/monitors/MainLoopRelay.hpp"
#include "platform/BackgroundWork.hpp"
#include "platform/Displays.hpp"
#include "platform/InhibitorLocks.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// Keeps the display from going to sleep while an agent reads the screen (a login manager "idle"
// inhibitor lock), wakes a display that already sleeps, and tells whether the lid is closed
// with no external display attached. Nothing here waits: the lock is asked for and arrives on
// the main loop later, and the display is woken as a background job. Main loop only.
class DisplayHold {
  public:
    static constexpr const char* lockWhat = "idle";
    static constexpr const char* lockWho = "Velantrix";
    static constexpr const char* lockWhy = "Velantrix: keeping the display on";

    // All must outlive the hold and the jobs it started.
    DisplayHold(InhibitorLocks& locks, Displays& displays, BackgroundWork& work,
                Scheduler& scheduler);
    DisplayHold(const DisplayHold&) = delete;
    DisplayHold& operator=(const DisplayHold&) = delete;

    // true: ask for the lock unless it is held or asked for already, and wake a sleeping display
    // (every call while held wakes it again). false: hand the lock back when held, and drop one
    // that arrives later.
    void setHeld(bool held);
    bool isHeld() const { return lock_.held(); }
    // A lock has been asked for and its answer has not come yet.
    bool isAsking() const { return asking_; }
    // Why the login manager last refused the lock, in its words, until a lock is granted; absent
    // before the first refusal.
    const std::optional<std::string>& refusal() const { return refusal_; }
    // Runs done once the lock asked for has its answer, at once when none is being asked for.
    void afterAnswer(std::function<void()> done);

    // Wakes the main display when it sleeps (in the background; the outcome is logged).
    void wakeDisplayIfAsleep();

    // True when the lid is closed and no display other than built-in ones is attached
    // (including none at all); false when the lid is open or the displays cannot be listed.
    bool isClamshellWithoutExternalDisplay(bool lidClosed) const;

  private:
    void lockAnswered(std::shared_ptr<InhibitorLock> lock,
                      const std::optional<SleepInhibitorError>& refusal);
    void woken(const DisplayWakeResult& result);

    Logger log_;
    InhibitorLocks& locks_;
    Displays& displays_;
    BackgroundWork& work_;
    InhibitorLock lock_;
    bool wanted_ = false;
    bool asking_ = false;
    bool waking_ = false;
    bool wakeUnavailableLogged_ = false;
    std::optional<std::string> refusal_;
    std::vector<std::function<void()>> waitingForAnswer_;
    MainLoopRelay relay_;
};

}  // namespace velantrix
