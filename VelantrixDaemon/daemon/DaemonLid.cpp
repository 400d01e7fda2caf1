// Lid changes and the away bookkeeping that becomes the summary at lid open.
#include <algorithm>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "shared/model/AgentKind.hpp"
#include "shared/policy/LidActionDecider.hpp"

namespace velantrix {

// Order matters: the monitors get the new lid state before recheckCutoutLatch, which passes the
// lid state into the latch's clear rule, and the chime, lock and away decisions follow.
void Daemon::handleLidChange(bool closed) {
    eventLog_.append(closed ? DaemonEvent::lidClosed : DaemonEvent::lidOpened);
    thermalMonitor_.setLidClosed(closed);
    batteryMonitor_.setLidClosed(closed);
    recheckCutoutLatch();
    if (closed) {
        const bool keepingAwake = registry_.isBlocking();
        const auto decision = LidActionDecider::decide(keepingAwake, settings_.lockOnLidClose,
                                                       settings_.soundOnLidClose);
        if (decision.shouldChime)
            chimePlayer_.playLidCloseChime(settings_.chimeName, settings_.soundVolume);
        if (decision.shouldLock)
            screenLocker_.lock();
        // Away tracking starts only when the lid monitor also reports the lid closed at this
        // moment, not on the reported change alone.
        if (decision.shouldBeginAwayTracking && lidMonitor_.isLidClosed())
            recordLidClosedSnapshot(registry_.snapshot());
    } else if (!lidMonitor_.isLidClosed()) {
        buildAwaySummary();
    }
    broadcastStatus();
}

// Like handleLidChange but logs no event and never chimes, locks or starts away tracking.
void Daemon::handleLidFound(bool closed) {
    thermalMonitor_.setLidClosed(closed);
    batteryMonitor_.setLidClosed(closed);
    recheckCutoutLatch();
    broadcastStatus();
}

// Lid state is watched while anything blocks, a cutout is latched or away tracking runs.
void Daemon::updateLidWatch() {
    lidMonitor_.setStateMatters(isBlocking_ || cutoutLatch_.isLatched() ||
                                lidClosedAt_.has_value());
}

// Restarts away tracking from scratch; unknown tool strings are shown as they are.
void Daemon::recordLidClosedSnapshot(const std::vector<Assertion>& held) {
    lidClosedAt_ = now();
    heldAtClose_.clear();
    for (const auto& assertion : held) {
        const auto kind = AgentKind::fromRawValue(assertion.tool);
        heldAtClose_.push_back({assertion.key, assertion.tool,
                                kind ? kind->displayName() : assertion.tool, assertion.acquiredAt});
    }
    awayReleasedAt_.clear();
    // The peak starts at the current reading, which may be absent.
    peakTempWhileClosed_ = thermalMonitor_.readingCelsius();
    thermalCutoutWhileClosed_ = false;
    lowBatteryCutoutWhileClosed_ = false;
    updateLidWatch();
}

// Only the first time each snapshot key goes missing is kept; a key already in awayReleasedAt_
// keeps its earlier time.
void Daemon::recordAwayReleases(const std::set<std::string>& currentKeys) {
    if (!lidClosedAt_)
        return;
    for (const auto& entry : heldAtClose_)
        if (!awayReleasedAt_.count(entry.key) && !currentKeys.count(entry.key))
            awayReleasedAt_[entry.key] = now();
}

void Daemon::noteTemperatureReading(double celsius) {
    if (!lidClosedAt_)
        return;
    // A peak of 71 and a reading of 68 keep 71; an absent peak and a reading of 68 give 68.
    peakTempWhileClosed_ =
        peakTempWhileClosed_ ? std::max(*peakTempWhileClosed_, celsius) : celsius;
}

void Daemon::buildAwaySummary() {
    // The summary needs both tracking and a non-empty snapshot; the bookkeeping below is cleared
    // either way.
    if (lidClosedAt_ && !heldAtClose_.empty()) {
        std::set<std::string> stillHeld;
        for (const auto& assertion : registry_.snapshot())
            stillHeld.insert(assertion.key);
        pendingAwaySummary_ = AwaySummaryBuilder::build(
            heldAtClose_, stillHeld, awayReleasedAt_, *lidClosedAt_, now(), peakTempWhileClosed_,
            thermalCutoutWhileClosed_, lowBatteryCutoutWhileClosed_);
        if (pendingAwaySummary_)
            log_.info("Away summary: " + std::to_string(pendingAwaySummary_->finished.size()) +
                      " finished, " + std::to_string(pendingAwaySummary_->stillActive.size()) +
                      " still active");
    }
    lidClosedAt_.reset();
    heldAtClose_.clear();
    awayReleasedAt_.clear();
    updateLidWatch();
}

}  // namespace velantrix
