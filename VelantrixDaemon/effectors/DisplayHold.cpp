#include "VelantrixDaemon/effectors/DisplayHold.hpp"

#include <algorithm>
#include <string>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

DisplayHold::DisplayHold(SleepInhibitor& inhibitor, Displays& displays)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "DisplayHold"),
      inhibitor_(inhibitor),
      displays_(displays) {}

void DisplayHold::setHeld(bool held) {
    if (!held) {
        if (lock_.held()) {
            lock_.release();
            log_.notice("display hold dropped");
        }
        return;
    }
    if (!lock_.held()) {
        try {
            lock_ = inhibitor_.inhibit(lockWhat, lockWho, lockWhy);
        } catch (const SleepInhibitorError& error) {
            log_.error(std::string("display assertion failed: ") + error.what());
            return;
        }
        log_.notice("display hold raised (assertion " + std::to_string(lock_.descriptor()) + ")");
    }
    wakeDisplayIfAsleep();
}

void DisplayHold::wakeDisplayIfAsleep() {
    const auto displays = displays_.onlineDisplays();
    if (!displays || displays->empty() || !displays->front().asleep)
        return;
    const auto result = displays_.wake();
    switch (result.kind) {
        case DisplayWakeResult::Kind::woken:
            log_.notice("display woken for display-class hold");
            break;
        case DisplayWakeResult::Kind::unavailable:
            // Said once: it will not change while the daemon runs.
            if (!wakeUnavailableLogged_)
                log_.error("display wake unavailable: " + result.detail);
            wakeUnavailableLogged_ = true;
            break;
        case DisplayWakeResult::Kind::failed:
            log_.error("display wake failed: " + result.detail);
            break;
    }
}

bool DisplayHold::isClamshellWithoutExternalDisplay(bool lidClosed) const {
    if (!lidClosed)
        return false;
    const auto displays = displays_.onlineDisplays();
    if (!displays)
        return false;
    constexpr std::size_t kMostDisplaysLookedAt = 16;
    const auto end = displays->begin() +
                     static_cast<std::ptrdiff_t>(std::min(displays->size(), kMostDisplaysLookedAt));
    return std::none_of(displays->begin(), end,
                        [](const OnlineDisplay& display) { return !display.builtIn; });
}

}  // namespace velantrix
