/*
 * Implements the display hold on the main loop. setHeld records what is wanted, then does one of
 * three things: hands the held lock back, wakes the display again, or asks the login manager for
 * an idle lock once. The answer comes through the relay to lockAnswered, which keeps the lock only
 * while it is still wanted, records or clears the refusal text, then runs the callbacks queued by
 * afterAnswer. Display wakes run on the background work and report to woken. waking_ keeps one
 * wake out at a time, and asking_ keeps one lock request out.
 */
#include "VelantrixDaemon/effectors/DisplayHold.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

DisplayHold::DisplayHold(InhibitorLocks& locks, Displays& displays, BackgroundWork& work,
                         Scheduler& scheduler)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "DisplayHold"),
      locks_(locks),
      displays_(displays),
      work_(work),
      relay_(scheduler) {}

void DisplayHold::setHeld(bool held) {
    // Recorded first, so an answer that arrives later can tell whether the lock is still wanted.
    wanted_ = held;
    if (!held) {
        if (lock_.held()) {
            lock_.release();
            log_.info("display hold dropped");
        }
        return;
    }
    if (lock_.held()) {
        wakeDisplayIfAsleep();
        return;
    }
    // A request is already out and its answer will check wanted_, so no second request is sent.
    if (asking_)
        return;
    asking_ = true;
    // The relay posts the answer back to the main loop, so lockAnswered runs there.
    locks_.take(lockWhat, lockWho, lockWhy,
                relay_.posting([this](std::shared_ptr<InhibitorLock> lock,
                                      std::optional<SleepInhibitorError> refusal) {
                    lockAnswered(std::move(lock), refusal);
                }));
}

void DisplayHold::afterAnswer(std::function<void()> done) {
    if (!done)
        return;
    if (!asking_) {
        done();
        return;
    }
    waitingForAnswer_.push_back(std::move(done));
}

void DisplayHold::lockAnswered(std::shared_ptr<InhibitorLock> lock,
                               const std::optional<SleepInhibitorError>& refusal) {
    asking_ = false;
    if (!lock) {
        // Nothing held; the next call that wants the hold asks again. The status tells of it
        // meanwhile: logged once while the same refusal lasts.
        const std::string why = refusal ? refusal->what() : "no lock";
        // Example: two refusals in a row with the same text log an error, then a debug line; a
        // different text logs an error again.
        log_.log(refusal_ == why ? LogLevel::debug : LogLevel::error,
                 "display hold not in place: " + why);
        refusal_ = why;
    } else {
        refusal_.reset();
        if (wanted_) {
            lock_ = std::move(*lock);
            log_.info("display hold raised (logind idle lock, descriptor " +
                      std::to_string(lock_.descriptor()) + ")");
            wakeDisplayIfAsleep();
        }
        // Otherwise no longer wanted: the lock goes back with the pointer.
    }
    // std::exchange empties the queue before the callbacks run, so a callback that asks again
    // through setHeld and afterAnswer queues onto a fresh list, not the one being walked.
    for (auto& done : std::exchange(waitingForAnswer_, {}))
        done();
}

void DisplayHold::wakeDisplayIfAsleep() {
    const auto displays = displays_.onlineDisplays();
    // Only the first listed display is checked for sleep; no list, an empty list or a wake already
    // out does nothing.
    if (!displays || displays->empty() || !displays->front().asleep || waking_)
        return;
    waking_ = true;
    // The job captures a pointer to displays_, not this; the wake result comes back through the
    // relay to woken on the main loop.
    work_.run([displays = &displays_, done = relay_.posting([this](DisplayWakeResult result) {
        woken(result);
    })] { done(displays->wake()); });
}

void DisplayHold::woken(const DisplayWakeResult& result) {
    waking_ = false;
    switch (result.kind) {
        case DisplayWakeResult::Kind::woken:
            log_.info("display woken for a display hold");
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
    // Only the first 16 displays are looked at: with 20 listed and the only external one 18th, the
    // answer stays true.
    constexpr std::size_t kMostDisplaysLookedAt = 16;
    const auto end = displays->begin() +
                     static_cast<std::ptrdiff_t>(std::min(displays->size(), kMostDisplaysLookedAt));
    // none_of over an empty range is true, so a closed lid with no displays listed counts as
    // clamshell.
    return std::none_of(displays->begin(), end,
                        [](const OnlineDisplay& display) { return !display.builtIn; });
}

}  // namespace velantrix
