// Expiries: an assertion with an expiry ends when its time comes, not at the next idle sweep.
#include "VelantrixDaemon/daemon/Daemon.hpp"

namespace velantrix {

// Called after every change of the registry that can move the earliest expiry: an acquire, and
// every change that writes the state file. Leaves a timer set for the same time alone.
void Daemon::updateExpiryTimer() {
    const std::optional<double> earliest = registry_.earliestExpiry();
    if (!earliest) {
        expiryTimer_.cancel();
        expiryTimerDueAt_.reset();
        return;
    }
    if (expiryTimer_.isActive() && expiryTimerDueAt_ == earliest)
        return;
    expiryTimerDueAt_ = earliest;
    expiryTimer_.after(*earliest - now(), guarded([this] {
        expiryTimer_.markFired();
        expiryTimerDueAt_.reset();
        releaseExpiredAssertions();
    }));
}

void Daemon::releaseExpiredAssertions() {
    const double at = now();
    std::vector<IdleReleaseEvaluator::Release> releases;
    for (const auto& assertion : registry_.snapshot())
        if (assertion.hasExpired(at))
            releases.push_back({assertion.key, IdleReleaseEvaluator::Release::Reason::ttlExpired});
    if (!releases.empty()) {
        log_.info("Releasing " + std::to_string(releases.size()) +
                  " assertion(s) whose expiry has come");
        handleIdleRelease(releases);
    }
    // The timer fired early (the wall clock was set back) or nothing was removed: set it again.
    updateExpiryTimer();
}

}  // namespace velantrix
