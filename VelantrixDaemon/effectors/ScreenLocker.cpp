/*
 * Locks the screen in three steps, each falling back to the next. The session locker asks logind
 * to lock the user's own sessions, and its outcome returns on the main loop to sessionsLocked. On
 * failure, lockViaPrograms runs loginctl lock-session and then xset dpms force off on the
 * background work. The program paths are found once in the constructor, and a missing loginctl
 * goes straight to xset. The helpers in the anonymous namespace run a program to its end and turn
 * any failure into text for the log.
 */
#include "VelantrixDaemon/effectors/ScreenLocker.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "shared/model/VelantrixConstants.hpp"
#include "shared/policy/ExternalProgram.hpp"

namespace velantrix {
namespace {

// Runs the program to its end (both are quick) and gives the failure's text, or absent.
std::optional<std::string> runProgram(CommandRunner& runner, const std::string& path,
                                      std::string_view name,
                                      const std::vector<std::string>& arguments) {
    // A system_error thrown by the runner is returned as text, so a program that cannot be started
    // is reported like one that failed.
    try {
        const auto result = runner.run(path, arguments, CommandOptions{});
        // externalProgramError judges the exit result; no error means success and the helper
        // returns absent.
        if (auto error = externalProgramError("ScreenLocker", name, result))
            return error->description();
        return std::nullopt;
    } catch (const std::system_error& error) {
        return std::string(error.what());
    }
}

// Turns the displays off with xset, on the calling thread.
void turnDisplaysOff(CommandRunner& runner, const std::optional<std::string>& xset,
                     const Logger& log) {
    // Without an xset path nothing runs, but a failure text is still made so the missing program
    // is logged.
    const auto failure = xset ? runProgram(runner, *xset, "xset", {"dpms", "force", "off"})
                              : std::optional<std::string>("xset not found");
    if (failure)
        log.error("xset dpms force off failed: " + *failure);
}

}  // namespace

ScreenLocker::ScreenLocker(SessionLocker& sessions, CommandRunner& runner, BackgroundWork& work,
                           const ProgramFinder& findProgram, Scheduler& scheduler)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "ScreenLocker"),
      sessions_(sessions),
      runner_(runner),
      work_(work),
      loginctl_(findProgram("loginctl")),
      xset_(findProgram("xset")),
      relay_(scheduler) {
    if (!loginctl_)
        log_.error("loginctl unavailable — will fall back to xset dpms force off");
}

void ScreenLocker::lock() {
    log_.notice("locking screen via logind");
    sessions_.lockOwnSessions(
        relay_.posting([this](SessionLockOutcome outcome) { sessionsLocked(outcome); }));
}

void ScreenLocker::sessionsLocked(const SessionLockOutcome& outcome) {
    // An empty failure text means success; for example locked sessions "2" and "5" log as "session
    // 2, 5".
    if (outcome.failure.empty()) {
        std::string ids;
        for (const auto& id : outcome.locked)
            ids += (ids.empty() ? "" : ", ") + id;
        log_.notice("screen locked via logind (session " + ids + ")");
        return;
    }
    log_.error("logind could not lock the screen: " + outcome.failure);
    // Runs on the main loop; the programs themselves go to the background work.
    lockViaPrograms();
}

void ScreenLocker::lockViaPrograms() {
    if (!loginctl_) {
        log_.notice("locking screen via xset dpms force off (fallback)");
        lockViaDisplaySleep();
        return;
    }
    log_.notice("locking screen via loginctl lock-session (fallback)");
    // The job holds copies: it may outlive the call by the programs' run time.
    work_.run([runner = &runner_, loginctl = *loginctl_, xset = xset_, log = log_] {
        const auto failure = runProgram(*runner, loginctl, "loginctl", {"lock-session"});
        if (!failure)
            return;
        // Typically no session to lock (a service started outside any login session): at least
        // turn the displays off.
        log.error("loginctl lock-session failed: " + *failure);
        log.notice("locking screen via xset dpms force off (fallback)");
        // Runs on the same background thread, right after loginctl has failed.
        turnDisplaysOff(*runner, xset, log);
    });
}

void ScreenLocker::lockViaDisplaySleep() {
    // Captures the logger and the xset path by value, so the job does not touch this once it is
    // queued.
    work_.run(
        [runner = &runner_, xset = xset_, log = log_] { turnDisplaysOff(*runner, xset, log); });
}

}  // namespace velantrix
