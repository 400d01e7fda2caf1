// The status snapshot, the away summary hand-over and the settings reload.
#include <algorithm>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

// A null done is dropped without touching the timer or the queue.
void Daemon::currentStatus(Completion<DaemonStatus> done) {
    if (!done)
        return;
    // With nothing held here, the helper is asked whether another user's Velantrix keeps the
    // computer awake all the same. While blocking, the temperature is read every few seconds
    // anyway; otherwise the request waits a moment for a fresh one too.
    const bool askHelper = !registry_.isBlocking();
    // This answers at once only while both the registry and the thermal monitor are blocking. If
    // the registry is blocking but thermal is not, the request waits for a temperature only. If
    // nothing is held and thermal is blocking, it waits for the helper only.
    if (thermalMonitor_.isBlocking() && !askHelper) {
        const DaemonStatus status = statusNow();
        done(status);
        broadcastIfWarningsDiffer(status);
        return;
    }
    statusRequestsWaiting_.push_back(std::move(done));
    // A wait already under way takes the new request as it is. No second helper query or refresh
    // starts, and the armed timer still bounds the wait.
    if (statusWaitTimer_.isActive())
        return;
    // The timer is the upper bound: when statusReadingWait passes, every queued request is
    // answered with whatever statusNow has then, even if the helper or the temperature never came.
    statusWaitTimer_.after(statusReadingWait, guarded([this] {
                               statusWaitTimer_.markFired();
                               answerWaitingStatusRequests();
                           }));
    statusAwaitsHelper_ = askHelper;
    statusAwaitsTemperature_ = !thermalMonitor_.isBlocking();
    if (askHelper)
        helperClient_.askWhetherAnotherUserBlocks(guarded([this] {
            statusAwaitsHelper_ = false;
            answerStatusRequestsWhenReady();
        }));
    if (statusAwaitsTemperature_)
        thermalMonitor_.refresh();
}

// A temperature wait and a helper wait finish independently. Each clears its own flag, and the
// queue is answered only when both flags are clear.
void Daemon::temperatureRefreshed() {
    statusAwaitsTemperature_ = false;
    answerStatusRequestsWhenReady();
    recheckCutoutLatch();
    // A reading (or a stall) that changes the warnings is news to the app, told after what the
    // reading set off (a latch it cleared broadcasts); a new temperature alone is not.
    post([this] { broadcastIfWarningsChanged(); });
}

// statusNow is built only when someone subscribes, so a reading with no listeners costs nothing
// more.
void Daemon::broadcastIfWarningsChanged() {
    if (statusBroadcaster_.subscriberCount() > 0)
        broadcastIfWarningsDiffer(statusNow());
}

void Daemon::broadcastIfWarningsDiffer(const DaemonStatus& status) {
    // Only a change in the warnings list against warningsBroadcast_ broadcasts. Changes to the
    // assertions or the temperature alone do not.
    if (statusBroadcaster_.subscriberCount() > 0 && status.warnings != warningsBroadcast_)
        broadcast(status);
}

void Daemon::answerStatusRequestsWhenReady() {
    if (!statusAwaitsTemperature_ && !statusAwaitsHelper_)
        answerWaitingStatusRequests();
}

void Daemon::answerWaitingStatusRequests() {
    // The timer is cancelled on both paths, the firing one and the ready one, so a later wait arms
    // a fresh timer.
    statusWaitTimer_.cancel();
    if (statusRequestsWaiting_.empty())
        return;
    const DaemonStatus status = statusNow();
    // The queue is swapped out before any callback runs, so a callback that asks again lands in a
    // fresh queue. All waiters share one status.
    for (auto& done : std::exchange(statusRequestsWaiting_, {}))
        done(status);
    broadcastIfWarningsDiffer(status);
}

DaemonStatus Daemon::statusNow() {
    // Assertions and version come from one snapshot, so status.generation matches the assertions
    // reported.
    auto snapshot = registry_.snapshotWithVersion();
    const std::optional<double> temperature = thermalMonitor_.readingCelsius();
    const bool holding = !snapshot.assertions.empty();

    std::vector<std::string> warnings;
    // Warnings keep this order: cutout latch, sleep block, display hold, thermal unreadable, lid
    // unreadable, clamshell display hold, idle check, settings.
    if (auto message = cutoutLatch_.blockedMessage())
        warnings.push_back(std::move(*message));
    if (auto message = sleepBlockWarning())
        warnings.push_back(std::move(*message));
    if (auto message = displayHoldWarning())
        warnings.push_back(std::move(*message));
    if (settings_.thermalCutoutEnabled && holding && thermalMonitor_.isUnreadable())
        warnings.emplace_back(
            "CPU temperature is unreadable, so the thermal cutout can't trigger.");
    // The cutouts trip only with the lid closed.
    if ((settings_.thermalCutoutEnabled || settings_.lowBatteryCutoutEnabled) && holding &&
        lidMonitor_.isUnreadable())
        warnings.emplace_back(
            "The lid's state is unreadable, so it counts as open and the safety cutouts can't "
            "trigger.");
    const bool holdsDisplay =
        std::any_of(snapshot.assertions.begin(), snapshot.assertions.end(),
                    [](const Assertion& assertion) { return assertion.holdsDisplay; });
    if (holdsDisplay && displayHold_.isClamshellWithoutExternalDisplay(lidMonitor_.isLidClosed()))
        warnings.emplace_back(
            "A display hold is active but the lid is closed with no other "
            "display — the agent behind it can't see the screen.");
    if (auto message = idleCheckWarning())
        warnings.push_back(std::move(*message));
    if (auto message = settingsWarning())
        warnings.push_back(std::move(*message));

    DaemonStatus status;
    status.isBlocking = holding;
    status.assertions = std::move(snapshot.assertions);
    status.lidClosed = lidMonitor_.isLidClosed();
    status.helperConnected = helperClient_.isConnected();
    // Nothing held counts as confirmed, so the app is not told about a missing block when no block
    // is wanted.
    status.sleepBlockConfirmed = !holding || helperClient_.isBlockConfirmed();
    status.cpuTemperatureCelsius = temperature;
    status.lastEvent = eventLog_.last();
    status.lastEventAt = eventLog_.lastAt();
    status.paused = isPaused_;
    status.awaySummaryPending = pendingAwaySummary_.has_value();
    status.anotherUserKeepsAwake = anotherUserKeepsAwake();
    status.warnings = std::move(warnings);
    status.generation = snapshot.version;
    status.daemonBootID = bootID_;
    return status;
}

bool Daemon::anotherUserKeepsAwake() const {
    // Another user's block is reported only while this registry holds nothing, matching when
    // currentStatus asks the helper.
    return !registry_.isBlocking() && helperClient_.anotherUserBlocks();
}

std::optional<std::string> Daemon::idleCheckWarning() const {
    std::string cause;
    switch (idleMonitor_.connectionsUnseen()) {
        case IdleMonitor::Unseen::none:
            return std::nullopt;
        case IdleMonitor::Unseen::descriptorsUnread:
            cause = "it holds more open files than the idle check reads";
            break;
        case IdleMonitor::Unseen::connectionsUnlisted:
            cause = "the system's list of connections was cut short or failed";
            break;
    }
    return "An agent's network connections can't all be seen (" + cause +
           "), so it counts as busy and isn't released while idle.";
}

std::optional<std::string> Daemon::displayHoldWarning() const {
    // A refusal counts until logind grants the lock; the reconcile and each wake ask again.
    if (!registry_.wantsDisplay() || displayHold_.isHeld() || !displayHold_.refusal())
        return std::nullopt;
    std::string cause = *displayHold_.refusal();
    // Only an ASCII lowercase first letter is raised, and a period is added when missing. For
    // example, "permission denied" becomes "Permission denied.".
    if (!cause.empty() && cause.front() >= 'a' && cause.front() <= 'z')
        cause.front() = static_cast<char>(cause.front() - 'a' + 'A');
    if (!cause.ends_with('.'))
        cause += '.';
    return std::string(DaemonStatus::displayNotKeptOn) +
           ", so the screen may blank or lock while an agent reads it. Cause: " + cause +
           " Retrying.";
}

std::optional<std::string> Daemon::sleepBlockWarning() const {
    if (!registry_.isBlocking())
        return std::nullopt;
    // A helper that has stopped answering may not hold the block either, failed or not yet.
    std::string cause;
    // An overdue answer wins over a failed apply. A failed apply with an empty fault text gets the
    // generic sentence.
    if (helperClient_.isAnswerOverdue())
        cause = "The helper has not answered for more than " +
                std::to_string(static_cast<int>(HelperClient::kAnswerOverdueSeconds)) + " s.";
    else if (helperClient_.lastApplyFailed())
        cause = helperClient_.lastFault().empty() ? "The helper has not confirmed it."
                                                  : helperClient_.lastFault();
    else
        return std::nullopt;
    if (!cause.ends_with('.'))
        cause += '.';
    // Nothing else keeps the computer awake: without the helper's locks logind lets it sleep.
    return std::string(DaemonStatus::sleepBlockNotInPlace) +
           ", so your computer may sleep at any time. Cause: " + cause +
           " `systemctl status velantrix-helper.socket` shows whether the helper runs. Retrying.";
}

std::optional<AwaySummary> Daemon::consumeAwaySummary() {
    // A moved-from std::optional still holds a value, so the reset is what makes has_value false
    // and awaySummaryPending turn off.
    auto summary = std::move(pendingAwaySummary_);
    pendingAwaySummary_.reset();
    return summary;
}

VelantrixSettings Daemon::readSettings() {
    const std::string name(VelantrixConstants::configFileName);
    auto reading = VelantrixSettings::read(supportFolder_, name);
    // A file of thousands of bad keys is told in a few lines.
    constexpr std::size_t kMostProblemsLogged = 20;
    // With 25 problems, the first 20 are logged one by one and a 21st line says "… and 5 more
    // problems".
    for (std::size_t i = 0; i < reading.problems.size() && i < kMostProblemsLogged; ++i)
        log_.warning(name + ": " + reading.problems[i]);
    if (reading.problems.size() > kMostProblemsLogged)
        log_.warning(name + ": … and " +
                     std::to_string(reading.problems.size() - kMostProblemsLogged) +
                     " more problems");
    // Every problem is kept, not just the logged ones, so settingsWarning can count them all. Each
    // read replaces the previous list.
    settingsProblems_ = std::move(reading.problems);
    return reading.settings;
}

std::optional<std::string> Daemon::settingsWarning() const {
    if (settingsProblems_.empty())
        return std::nullopt;
    const std::string name(VelantrixConstants::configFileName);
    // One problem is quoted alone; with more, only their count and the first one appear.
    const std::string what = settingsProblems_.size() == 1
                                 ? name + " has a problem: "
                                 : name + " has " + std::to_string(settingsProblems_.size()) +
                                       " problems (the daemon's log names each), the first: ";
    return what + settingsProblems_.front() +
           ". Correct the file, then restart the daemon (`systemctl --user restart "
           "velantrix-daemon`).";
}

void Daemon::reloadSettings() {
    // Reading replaces both the settings and the problem list. The monitors and the sweep timer
    // then pick up the new values.
    settings_ = readSettings();
    applySettingsToMonitors();
    updateSweepTimer();
}

void Daemon::applySettingsToMonitors() {
    idleMonitor_.setIdleThresholdSeconds(static_cast<double>(settings_.idleReleaseSeconds));
    idleMonitor_.setEnabled(settings_.idleReleaseEnabled);
    sessionStatusMonitor_.setPolicy(settings_.agentWaitingPolicy);
    // The grace period is set in minutes and the monitor takes seconds: 5 minutes becomes 300.0.
    sessionStatusMonitor_.setGraceSeconds(static_cast<double>(settings_.agentWaitingGraceMinutes) *
                                          60.0);
    thermalMonitor_.setThresholdCelsius(settings_.thermalThresholdCelsius);
    // Each threshold is set before its enable flag, so a cutout that turns on already sees its new
    // threshold.
    thermalMonitor_.setEnabled(settings_.thermalCutoutEnabled);
    batteryMonitor_.setThresholdPercent(settings_.lowBatteryThresholdPercent);
    batteryMonitor_.setEnabled(settings_.lowBatteryCutoutEnabled);
}

}  // namespace velantrix
