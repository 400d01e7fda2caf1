/*
 * Decides idle releases from three per-pid maps kept across sweeps: last CPU total, when it was
 * sampled, and last active time. evaluate runs each assertion through the age, liveness, CPU and
 * expiry checks in that order. For CPU-judged assertions it calls isIdle, which rewrites the
 * samples. quietProcesses reads the same samples without writing, so busy information can be
 * gathered before evaluate runs. sampleAtAcquire seeds a sample when a hold begins, and prune
 * drops pids that are no longer held.
 */
#include "shared/policy/IdleReleaseEvaluator.hpp"

#include <algorithm>
#include <limits>

#include "shared/policy/BackgroundBashHold.hpp"

namespace velantrix {

using Reason = IdleReleaseEvaluator::Release::Reason;

namespace {

// CPU seconds per second between two samples; 0 when no time passed between them.
double cpuRate(double fromCpu, double from, double cpu, double at) {
    const double dt = at - from;
    // For example, 1.5 CPU seconds over 30 seconds gives 0.05. Zero or negative elapsed time gives
    // 0, which counts as quiet.
    return dt > 0 ? (cpu - fromCpu) / dt : 0;
}

}  // namespace

std::string_view rawValue(Reason reason) {
    switch (reason) {
        case Reason::maxAgeBackstop:
            return "maxAgeBackstop";
        case Reason::deadProcess:
            return "deadProcess";
        case Reason::cpuIdle:
            return "cpuIdle";
        case Reason::ttlExpired:
            return "ttlExpired";
    }
    // Reached only for a value outside the listed enumerators.
    return "cpuIdle";
}

std::optional<Reason> idleReleaseReasonFromRawValue(std::string_view text) {
    for (const auto reason :
         {Reason::maxAgeBackstop, Reason::deadProcess, Reason::cpuIdle, Reason::ttlExpired})
        if (rawValue(reason) == text)
            return reason;
    return std::nullopt;
}

void IdleReleaseEvaluator::forget(std::int32_t pid) {
    lastCpuTime_.erase(pid);
    lastSampleAt_.erase(pid);
    lastActiveAt_.erase(pid);
}

void IdleReleaseEvaluator::markActive(std::int32_t pid, double at) {
    // try_emplace stores at when the pid has no time yet. An existing time only moves forward.
    if (const auto [active, isNew] = lastActiveAt_.try_emplace(pid, at);
        !isNew && active->second < at)
        active->second = at;
}

std::optional<double> IdleReleaseEvaluator::rateSinceSample(const Assertion& assertion, double cpu,
                                                            double now) const {
    const auto previousCpu = lastCpuTime_.find(assertion.pid);
    const auto previousAt = lastSampleAt_.find(assertion.pid);
    // Samples taken before this assertion was acquired belong to an earlier holder of the pid.
    if (previousCpu == lastCpuTime_.end() || previousAt == lastSampleAt_.end() ||
        previousAt->second < assertion.acquiredAt)
        return std::nullopt;
    return cpuRate(previousCpu->second, previousAt->second, cpu, now);
}

bool IdleReleaseEvaluator::pastBackstop(const Assertion& assertion, double now,
                                        const Config& config) {
    const double backstop = config.maxAssertionAgeHours * 3600.0;
    return backstop > 0 && now - assertion.acquiredAt > backstop;
}

bool IdleReleaseEvaluator::isIdle(const Assertion& assertion, double cpu, double now,
                                  const Config& config, const PidTest& isBusy,
                                  const TimeReader& activeAt) {
    const std::int32_t pid = assertion.pid;
    const std::optional<double> rate = rateSinceSample(assertion, cpu, now);
    // Without a usable earlier sample, old entries of the pid are dropped before the new sample is
    // stored, and the sweep counts as activity.
    if (!rate)
        forget(pid);
    lastCpuTime_[pid] = cpu;
    lastSampleAt_[pid] = now;
    if (!rate) {
        lastActiveAt_[pid] = now;
        return false;  // a first sample never releases
    }
    if (*rate >= config.cpuRateThreshold || isBusy(pid)) {
        lastActiveAt_[pid] = now;
        return false;
    }
    // The reported instant is capped at now, so a future time cannot keep the process active.
    if (activeAt)
        if (const auto at = activeAt(pid))
            markActive(pid, std::min(*at, now));
    // Idle time runs from the latest of acquisition, the assertion's own last activity and the
    // tracked active time. For example, active at 100, now 200 and a threshold of 90 gives idle.
    double idleSince = assertion.acquiredAt;
    if (assertion.lastActivityAt > idleSince)
        idleSince = assertion.lastActivityAt;
    if (const auto active = lastActiveAt_.find(pid);
        active != lastActiveAt_.end() && active->second > idleSince)
        idleSince = active->second;
    return now - idleSince > config.idleThresholdSeconds;
}

std::vector<IdleReleaseEvaluator::Release> IdleReleaseEvaluator::evaluate(
    const std::vector<Assertion>& assertions, double now, const Config& config,
    const PidTest& isAlive, const CpuReader& cpuSeconds, const PidTest& isBusy,
    const TimeReader& activeAt) {
    std::vector<Release> releases;
    for (const auto& assertion : assertions) {
        // The backstop and death checks come before any CPU sample is read, and continue makes
        // each give a single release. cpuIdle and ttlExpired can both be pushed for one assertion.
        if (pastBackstop(assertion, now, config)) {
            releases.push_back({assertion.key, Reason::maxAgeBackstop});
            continue;
        }
        // Pids below 1 are never tested for liveness.
        if (assertion.pid >= 1 && !isAlive(assertion.pid)) {
            releases.push_back({assertion.key, Reason::deadProcess});
            continue;
        }
        if (judgesCpu(assertion, config.enabled)) {
            // An unreadable CPU total skips the idle test without touching the samples.
            if (const auto cpu = cpuSeconds(assertion.pid);
                cpu && isIdle(assertion, *cpu, now, config, isBusy, activeAt))
                releases.push_back({assertion.key, Reason::cpuIdle});
        }
        if (assertion.expiresAt && *assertion.expiresAt < now)
            releases.push_back({assertion.key, Reason::ttlExpired});
    }
    return releases;
}

std::set<std::int32_t> IdleReleaseEvaluator::quietProcesses(
    const std::vector<Assertion>& assertions, double now, const Config& config,
    const PidTest& isAlive, const CpuReader& cpuSeconds) const {
    std::set<std::int32_t> quiet;
    for (const auto& assertion : assertions) {
        // Skips the assertions evaluate would not ask isBusy about, and each pid after its first.
        // A pid with no prior sample is not quiet, matching evaluate's first-sample rule.
        if (pastBackstop(assertion, now, config) || !judgesCpu(assertion, config.enabled) ||
            quiet.contains(assertion.pid) || !isAlive(assertion.pid))
            continue;
        if (const auto cpu = cpuSeconds(assertion.pid))
            if (const auto rate = rateSinceSample(assertion, *cpu, now);
                rate && *rate < config.cpuRateThreshold)
                quiet.insert(assertion.pid);
    }
    return quiet;
}

void IdleReleaseEvaluator::sampleAtAcquire(std::int32_t pid, double cpu, double at,
                                           double cpuRateThreshold) {
    const auto previousCpu = lastCpuTime_.find(pid);
    const auto previousAt = lastSampleAt_.find(pid);
    // If the rate since the held sample reaches the threshold, the acquire instant is marked as
    // activity before that sample is replaced.
    if (previousCpu != lastCpuTime_.end() && previousAt != lastSampleAt_.end() &&
        cpuRate(previousCpu->second, previousAt->second, cpu, at) >= cpuRateThreshold)
        markActive(pid, at);
    lastCpuTime_[pid] = cpu;
    lastSampleAt_[pid] = at;
}

bool IdleReleaseEvaluator::judgesCpu(const Assertion& assertion, bool enabled) {
    return enabled && assertion.origin != AssertionOrigin::manual &&
           !BackgroundBashHold::isBackgroundBashKey(assertion.key) && assertion.pid >= 1;
}

void IdleReleaseEvaluator::prune(const std::set<std::int32_t>& keeping) {
    // The same filter runs on all three maps, so they stay keyed by the same pids.
    for (auto* map : {&lastCpuTime_, &lastSampleAt_, &lastActiveAt_})
        std::erase_if(*map, [&](const auto& entry) { return !keeping.contains(entry.first); });
}

}  // namespace velantrix
