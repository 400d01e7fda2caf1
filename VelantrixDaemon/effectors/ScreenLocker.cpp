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
    try {
        const auto result = runner.run(path, arguments, CommandOptions{});
        if (auto error = externalProgramError("ScreenLocker", name, result))
            return error->description();
        return std::nullopt;
    } catch (const std::system_error& error) {
        return std::string(error.what());
    }
}

}  // namespace

ScreenLocker::ScreenLocker(CommandRunner& runner, BackgroundWork& work,
                           const ProgramFinder& findProgram)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "ScreenLocker"),
      runner_(runner),
      work_(work),
      loginctl_(findProgram("loginctl")),
      xset_(findProgram("xset")) {
    if (!loginctl_)
        log_.error("loginctl unavailable — will fall back to xset dpms force off");
}

void ScreenLocker::lock() {
    if (!loginctl_) {
        log_.notice("locking screen via xset dpms force off (fallback)");
        lockViaDisplaySleep();
        return;
    }
    log_.notice("locking screen via loginctl lock-session");
    work_.run([this] {
        const auto failure = runProgram(runner_, *loginctl_, "loginctl", {"lock-session"});
        if (!failure)
            return;
        // Typically no session to lock (a service started outside any login session): at least
        // turn the displays off.
        log_.error("loginctl lock-session failed: " + *failure);
        log_.notice("locking screen via xset dpms force off (fallback)");
        turnDisplaysOff();
    });
}

void ScreenLocker::lockViaDisplaySleep() {
    work_.run([this] { turnDisplaysOff(); });
}

void ScreenLocker::turnDisplaysOff() const {
    const auto failure = xset_ ? runProgram(runner_, *xset_, "xset", {"dpms", "force", "off"})
                               : std::optional<std::string>("xset not found");
    if (failure)
        log_.error("xset dpms force off failed: " + *failure);
}

}  // namespace velantrix
