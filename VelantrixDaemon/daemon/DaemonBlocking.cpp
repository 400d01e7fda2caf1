// The blocking and display observers, the reconcile timer, wake, shutdown and the
// replaced-executable relaunch.
#include <algorithm>
#include <memory>
#include <set>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "shared/model/OnceResumer.hpp"
#include "shared/policy/CutoutEvaluators.hpp"
#include "shared/policy/SleepCueDecider.hpp"

namespace velantrix {

void Daemon::startBlockingObserver() {
    follow(registry_.blockingStateChanges(), [this](const bool& blocking) {
        pendingBlockingValues_.push_back(blocking);
        processNextBlockingValue();
    });
}

void Daemon::startDisplayObserver() {
    follow(registry_.displayStateChanges(),
           [this](const bool& wanted) { displayHold_.setHeld(wanted); });
}

void Daemon::afterDisplayAnswer(Done done) {
    auto finish = std::make_shared<OnceResumer<void>>(std::move(done));
    const Scheduler::TimerId deadline =
        scheduler_.after(displayAnswerWait, guarded([finish] { finish->resume(); }));
    displayHold_.afterAnswer(guarded([this, finish, deadline] {
        scheduler_.cancel(deadline);
        finish->resume();
    }));
}

void Daemon::follow(AsyncStream<bool>& stream, AsyncStream<bool>::Consumer consumer) {
    if (stream.isAttached())
        return;
    stream.attach([this](AsyncStream<bool>::Task task) { post(std::move(task)); },
                  std::move(consumer));
}

// One value at a time: the next waits until the helper call of this one returned.
void Daemon::processNextBlockingValue() {
    if (handlingBlockingValue_ || pendingBlockingValues_.empty())
        return;
    handlingBlockingValue_ = true;
    const bool blocking = pendingBlockingValues_.front();
    pendingBlockingValues_.pop_front();
    handleBlockingChange(blocking, [this] {
        post([this] {
            handlingBlockingValue_ = false;
            processNextBlockingValue();
        });
    });
}

void Daemon::handleBlockingChange(bool blocking, Done done) {
    isBlocking_ = blocking;
    pushBlockingIntoMonitors();
    updateSweepTimer();
    updateReconcileTimer();
    if (blocking) {
        helperClient_.setSleepBlocked(true, guarded([this, done = std::move(done)] {
                                          relaunchIfBinaryReplaced();
                                          done();
                                      }));
        return;
    }
    playPreSleepCue(guarded([this, done = std::move(done)]() mutable {
        helperClient_.setSleepBlocked(false, guarded([this, done = std::move(done)] {
                                          finishUnblocking();
                                          done();
                                      }));
    }));
}

void Daemon::finishUnblocking() {
    const bool lidTerm = displayHold_.isClamshellWithoutExternalDisplay(lidMonitor_.isLidClosed());
    if (CutoutSleepDecider::shouldRequestSleep(lastReleaseCause_, lidTerm,
                                               !helperClient_.lastApplyFailed())) {
        // Sleep is asked for only once the block is off the computer. While another user's wish
        // keeps it, logind refuses the request (the helper's locks block it), or, for a user who
        // may override locks, would put that user's work to sleep; that user's daemon has cutouts
        // of its own on the same sensors.
        if (helperClient_.anotherUserBlocks()) {
            log_.notice(
                "Safety cutout with the lid closed — another user keeps the computer awake, so "
                "no system sleep is requested");
        } else {
            log_.notice("Safety cutout with the lid closed — requesting system sleep");
            systemPowerMonitor_.sleepNow();
        }
    }
    relaunchIfBinaryReplaced();
}

void Daemon::pushBlockingIntoMonitors() {
    thermalMonitor_.setBlocking(isBlocking_);
    batteryMonitor_.setBlocking(isBlocking_);
    idleMonitor_.setBlocking(isBlocking_);
    sessionStatusMonitor_.setIsBlocking(isBlocking_);
    updateLidWatch();
}

void Daemon::updateReconcileTimer() {
    // Shortened for tests, never lengthened: the helper drops a wish it has not heard for a few
    // of the usual periods, while the status would go on saying that the block is in place.
    if (isBlocking_ && !reconcileTimer_.isActive())
        reconcileTimer_.every(
            std::min(env_.reconcileSeconds.value_or(reconcileInterval), reconcileInterval),
            guarded([this] { reconcile(); }));
    else if (!isBlocking_)
        reconcileTimer_.cancel();
}

void Daemon::reconcile(Done done) {
    if (!isBlocking_) {
        if (done)
            done();
        return;
    }
    resendBlockingAndDisplay(std::move(done));
}

void Daemon::resendBlockingAndDisplay(Done done) {
    if (pruneEnded() && !registry_.isBlocking()) {
        if (done)
            done();
        return;
    }
    helperClient_.setSleepBlocked(registry_.isBlocking(), guarded([this, done = std::move(done)] {
                                      displayHold_.setHeld(registry_.wantsDisplay());
                                      if (done)
                                          done();
                                  }));
}

bool Daemon::pruneEnded() {
    const std::size_t held = registry_.count();
    const ProcessTable& table = *env_.processTable;
    std::set<std::int32_t> ended;
    for (const auto& assertion : registry_.snapshot()) {
        if (assertion.pid < 1 || ended.contains(assertion.pid))
            continue;
        // A pid that another process has taken since is ended too; a start time that cannot be
        // read proves nothing.
        const auto started =
            assertion.processStartTime ? table.startTime(assertion.pid) : std::nullopt;
        if (!table.isAlive(assertion.pid) || (started && started != assertion.processStartTime))
            ended.insert(assertion.pid);
    }
    for (const std::int32_t pid : ended)
        handleProcessExit(pid);
    releaseExpiredAssertions();
    return registry_.count() != held;
}

void Daemon::playPreSleepCue(Done done) {
    const auto decision =
        SleepCueDecider::decide(lastReleaseCause_, lidMonitor_.isLidClosed(), settings_);
    if (!decision.soundName) {
        done();
        return;
    }
    log_.notice("pre-sleep cue (cause=" + std::string(rawValue(lastReleaseCause_)) +
                ") before clearing the sleep block");
    chimePlayer_.playPreSleepCue(*decision.soundName, decision.cue, settings_.soundVolume,
                                 ChimePlayer::defaultCueTimeout, std::move(done));
}

void Daemon::handleWake(Done done) {
    idleMonitor_.resetEvaluator();
    // The main loop's timers do not count the time asleep: an expiry that came meanwhile is
    // due now.
    expiryTimer_.cancel();
    updateExpiryTimer();
    resendBlockingAndDisplay(std::move(done));
}

void Daemon::shutdown(Done done) {
    // While something is held the block is handed over, not lifted: the helper keeps it for a
    // short grace, so a restart (after an update, or to read config.json again) leaves no gap in
    // which a closed lid could suspend; the next daemon restores what is held and takes it up. A
    // stop lifts it once the grace has passed.
    const bool handOver = registry_.isBlocking();
    log_.notice(handOver ? "SIGTERM — handing the sleep block over to the helper before exit "
                           "(kept for a short grace unless a restarted daemon takes it up)"
                         : "SIGTERM — clearing sleep block before exit");
    // A chime or a screen lock still running ends with the daemon, not after it.
    if (env_.commandRunner)
        env_.commandRunner->terminateAll();
    persistState();
    answerOnceStored([this, handOver, done = std::move(done)] {
        if (handOver)
            helperClient_.handOverSleepBlock(shutdownHelperDeadline, done);
        else
            helperClient_.setSleepBlocked(false, shutdownHelperDeadline, done);
    });
}

void Daemon::relaunchIfBinaryReplaced() {
    if (relaunchWaiting_ || !mayRelaunch())
        return;
    relaunchWaiting_ = true;
    // Requests already taken from the sockets and the answers to changes already made wait on
    // the main loop: both go first, and an acquire among them keeps the daemon running.
    answerOnceStored([this] {
        relaunchWaiting_ = false;
        if (!mayRelaunch())
            return;
        log_.notice(
            "Daemon binary replaced by an update — exiting so systemd relaunches the new "
            "daemon");
        if (env_.commandRunner)
            env_.commandRunner->terminateAll();
        if (env_.exitProcess)
            env_.exitProcess(0);
    });
}

bool Daemon::mayRelaunch() {
    if (!executableStaleness_.isStale())
        return false;
    // The registry is read as well: an acquire that came while the cue played or the helper
    // answered has not reached the observer yet, and must not be left unblocked by an exit.
    if (isBlocking_ || registry_.isBlocking()) {
        log_.notice("Daemon binary replaced by an update — deferring relaunch until idle");
        return false;
    }
    if (cutoutLatch_.isLatched()) {
        log_.notice(
            "Daemon binary replaced by an update — deferring relaunch until the safety cutout "
            "clears");
        return false;
    }
    return true;
}

}  // namespace velantrix
