#pragma once

#include "platform/Displays.hpp"
#include "platform/Logger.hpp"
#include "platform/SleepInhibitor.hpp"

namespace velantrix {

// Keeps the display from going to sleep while an agent reads the screen (a login manager "idle"
// inhibitor lock), wakes a display that already sleeps, and tells whether the lid is closed
// with no external display attached. Main loop only.
class DisplayHold {
  public:
    static constexpr const char* lockWhat = "idle";
    static constexpr const char* lockWho = "Velantrix";
    static constexpr const char* lockWhy =
        "Velantrix display-class hold - an agent is reading the screen";

    // Both must outlive the hold.
    DisplayHold(SleepInhibitor& inhibitor, Displays& displays);
    DisplayHold(const DisplayHold&) = delete;
    DisplayHold& operator=(const DisplayHold&) = delete;

    // true: take the lock unless held, and wake a sleeping display (every call while held
    // wakes it again). false: hand the lock back when held.
    void setHeld(bool held);
    bool isHeld() const { return lock_.held(); }

    // Wakes the main display when it sleeps.
    void wakeDisplayIfAsleep();

    // True when the lid is closed and no display other than built-in ones is attached
    // (including none at all); false when the lid is open or the displays cannot be listed.
    bool isClamshellWithoutExternalDisplay(bool lidClosed) const;

  private:
    Logger log_;
    SleepInhibitor& inhibitor_;
    Displays& displays_;
    InhibitorLock lock_;
    bool wakeUnavailableLogged_ = false;
};

}  // namespace velantrix
