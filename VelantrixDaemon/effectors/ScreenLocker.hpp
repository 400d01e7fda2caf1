#pragma once

#include <optional>
#include <string>

#include "VelantrixDaemon/monitors/MainLoopRelay.hpp"
#include "platform/BackgroundWork.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Logger.hpp"
#include "platform/ProgramSearch.hpp"
#include "platform/Scheduler.hpp"
#include "platform/SessionLocker.hpp"

namespace velantrix {

// Locks the screen when the lid closes while the machine is kept awake: the user's own
// graphical session through the login manager (the daemon, a service of the user, has no session
// of its own), then, when that fails, "loginctl lock-session", then turning the displays off with
// "xset dpms force off". The programs are looked up once, at construction. lock() returns at
// once: the login manager's answer comes back on the main loop and the programs run as
// background jobs. Main loop only.
class ScreenLocker {
  public:
    // Everything given must outlive the locker and the jobs it starts.
    ScreenLocker(SessionLocker& sessions, CommandRunner& runner, BackgroundWork& work,
                 const ProgramFinder& findProgram, Scheduler& scheduler);
    ScreenLocker(const ScreenLocker&) = delete;
    ScreenLocker& operator=(const ScreenLocker&) = delete;

    // Locks the screen now.
    void lock();
    // The fallbacks, in order: loginctl, then the displays off.
    void lockViaPrograms();
    // The last fallback: turns the displays off now.
    void lockViaDisplaySleep();

  private:
    void sessionsLocked(const SessionLockOutcome& outcome);

    Logger log_;
    SessionLocker& sessions_;
    CommandRunner& runner_;
    BackgroundWork& work_;
    std::optional<std::string> loginctl_;
    std::optional<std::string> xset_;
    MainLoopRelay relay_;
};

}  // namespace velantrix
