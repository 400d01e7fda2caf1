#pragma once

#include <optional>
#include <string>

#include "platform/BackgroundWork.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Logger.hpp"
#include "platform/ProgramSearch.hpp"

namespace velantrix {

// Locks the screen when the lid closes while the machine is kept awake: "loginctl
// lock-session", falling back to turning the displays off with "xset dpms force off". The
// programs are looked up once, at construction; lock() returns without waiting for them.
class ScreenLocker {
  public:
    // The runner and the background work must outlive the jobs the locker starts.
    ScreenLocker(CommandRunner& runner, BackgroundWork& work, const ProgramFinder& findProgram);
    ScreenLocker(const ScreenLocker&) = delete;
    ScreenLocker& operator=(const ScreenLocker&) = delete;

    // Locks the screen now; the program runs as a background job.
    void lock();
    // The fallback: turns the displays off now.
    void lockViaDisplaySleep();

  private:
    Logger log_;
    CommandRunner& runner_;
    BackgroundWork& work_;
    std::optional<std::string> loginctl_;
    std::optional<std::string> xset_;
};

}  // namespace velantrix
