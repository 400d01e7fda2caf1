// Acquire and hold: every road that adds an assertion.

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "shared/policy/ManualHold.hpp"

namespace velantrix {

namespace {

const char* boolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace

void Daemon::acquire(Assertion assertion, Completion<AcquireResult> done) {
    const AcquireResult result = acquireNow(std::move(assertion));
    answerOnceStored([result, done = std::move(done)] {
        if (done)
            done(result);
    });
}

Daemon::AcquireResult Daemon::acquireNow(Assertion assertion) {
    if (isPaused_) {
        log_.notice("acquire ignored — Velantrix is paused (key='" + assertion.key + "')");
        return AcquireResult::paused();
    }
    if (auto message = cutoutLatch_.blockedMessage()) {
        log_.notice("acquire rejected — cutout latched (key='" + assertion.key + "')");
        return AcquireResult::cutoutLatched(std::move(*message));
    }
    assertion.expiresAt = ManualHold::clampedExpiry(assertion.expiresAt, assertion.acquiredAt,
                                                    settings_.manualHoldMaxHours);

    // A repeated acquire of a held key is not subject to the limits.
    if (!registry_.contains(assertion.key)) {
        if (registry_.count() >= maxAssertions) {
            log_.error("acquire rejected — " + std::to_string(registry_.count()) +
                       " assertions already active (key='" + assertion.key + "')");
            return AcquireResult::overCapacity();
        }
        if (assertion.pid >= 1 && registry_.count(assertion.pid) >= maxAssertionsPerPid) {
            log_.error("acquire rejected — pid " + std::to_string(assertion.pid) +
                       " already holds " + std::to_string(maxAssertionsPerPid) + " assertions");
            return AcquireResult::overCapacity();
        }
    }

    // The process's start time tells it from a later one given the same pid, after a restart.
    assertion.processStartTime =
        assertion.pid >= 1 ? env_.processTable->startTime(assertion.pid) : std::nullopt;
    const bool isNew = registry_.upsert(assertion);
    updateExpiryTimer();
    if (assertion.pid >= 1)
        processWatcher_.watch(assertion.pid);
    // The idle sweep judges a new assertion's agent on what it does from now on.
    if (isNew)
        idleMonitor_.noteAcquired(assertion);
    log_.info("acquire key='" + assertion.key + "' tool='" + assertion.tool +
              "' pid=" + std::to_string(assertion.pid) + " new=" + boolText(isNew) + " -> " +
              std::to_string(registry_.count()) + " active");
    if (isNew)
        recordChange(DaemonEvent::acquired);
    return AcquireResult::accepted();
}

void Daemon::placeHold(std::optional<std::string> reason, std::optional<double> ttlSeconds,
                       std::optional<std::int32_t> pid, std::optional<std::string> tool,
                       bool display, Completion<HoldResult> done) {
    const HoldResult result =
        placeHoldNow(std::move(reason), ttlSeconds, pid, std::move(tool), display);
    answerOnceStored([this, result, display, done = std::move(done)] {
        if (!done)
            return;
        // Its caller is told whether the display is kept on: the answer waits a moment for
        // logind's to the display lock, which the display observer has asked for by now.
        if (display && result.kind == HoldResult::Kind::placed) {
            afterDisplayAnswer([result, done] { done(result); });
            return;
        }
        done(result);
    });
}

Daemon::HoldResult Daemon::placeHoldNow(std::optional<std::string> reason,
                                        std::optional<double> ttlSeconds,
                                        std::optional<std::int32_t> pid,
                                        std::optional<std::string> tool, bool display) {
    if (!settings_.agentHoldsEnabled) {
        log_.notice("hold rejected — agent holds are disabled in settings");
        return HoldResult::disabled();
    }
    if (isPaused_) {
        log_.notice("hold rejected — Velantrix is paused");
        return HoldResult::paused();
    }
    // A hold's texts get the limits of an acquire's, so no caller can bloat the state file or
    // push the status past the frame limit.
    if (tool)
        if (auto message = CLIRequestValidator::validateTool(*tool))
            return HoldResult::rejected(std::move(*message));
    reason = CLIRequestValidator::truncateReason(reason);
    // A hold that ends when its process exits would end at once for a process that is not
    // there, while its caller was told the computer stays awake.
    if (pid && *pid >= 1 && !env_.processTable->isAlive(*pid)) {
        log_.notice("hold rejected — no process " + std::to_string(*pid));
        return HoldResult::rejected("no process " + std::to_string(*pid));
    }

    const std::string key = ManualHold::makeKey();
    const std::string holdTool = tool && !tool->empty() ? *tool : std::string(ManualHold::tool);
    const double duration = ManualHold::clampedDuration(ttlSeconds, settings_.manualHoldMaxHours);
    const std::int32_t holdPid = pid.value_or(-1);
    const AcquireResult result =
        acquireNow(Assertion::make(key, holdTool, reason, holdPid, holdTool, now(), duration,
                                   AssertionOrigin::manual, display));
    switch (result.kind) {
        case AcquireResult::Kind::accepted: {
            const auto count = registry_.count();
            log_.debug("hold placed key='" + key +
                       "' ttl=" + std::to_string(static_cast<long long>(duration)) + "s pid=" +
                       std::to_string(holdPid) + " reason='" + reason.value_or("") + "'");
            return HoldResult::placed(key, duration, static_cast<int>(count));
        }
        case AcquireResult::Kind::paused:
            return HoldResult::paused();
        case AcquireResult::Kind::overCapacity:
            return HoldResult::rejected("Too many active assertions — hold not placed.");
        case AcquireResult::Kind::cutoutLatched:
            return HoldResult::rejected(result.message);
    }
    return HoldResult::rejected(result.message);
}

}  // namespace velantrix
