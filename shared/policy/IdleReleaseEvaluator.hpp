#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/model/Assertion.hpp"

namespace velantrix {

// Decides on every idle sweep which held assertions should go and why: older than the age
// backstop, process gone, process tree idle for longer than the threshold, or expired. Keeps the
// CPU samples per process id between sweeps, which is what gives a CPU rate. Releases nothing
// itself. Not thread-safe: one owner, one thread.
class IdleReleaseEvaluator {
  public:
    // CPU seconds per wall-clock second below which a process counts as inactive.
    static constexpr double defaultCPURateThreshold = 0.03;

    struct Config {
        bool enabled = true;  // whether the CPU-idle test runs
        double idleThresholdSeconds = 90;
        double cpuRateThreshold = defaultCPURateThreshold;
        double maxAssertionAgeHours = 24;  // 0 or less: no backstop
        friend bool operator==(const Config&, const Config&) = default;
    };

    struct Release {
        enum class Reason { maxAgeBackstop, deadProcess, cpuIdle, ttlExpired };
        std::string key;
        Reason reason;
        friend bool operator==(const Release&, const Release&) = default;
    };

    using PidTest = std::function<bool(std::int32_t)>;
    // CPU seconds of a process and all its descendants so far, or absent when unreadable.
    using CpuReader = std::function<std::optional<double>(std::int32_t)>;
    // An instant that concerns a process, or absent.
    using TimeReader = std::function<std::optional<double>(std::int32_t)>;

    // The releases for the assertions, in their order (one assertion may give cpuIdle and then
    // ttlExpired), updating the samples. isBusy says whether a process whose CPU rate is low is
    // busy now all the same. activeAt, when given, is asked next for one that is not: the latest
    // instant at which its tree was last seen at work (data coming in for it, say), or absent;
    // its last active time moves forward to that instant, never past now and never backward.
    std::vector<Release> evaluate(const std::vector<Assertion>& assertions, double now,
                                  const Config& config, const PidTest& isAlive,
                                  const CpuReader& cpuSeconds, const PidTest& isBusy,
                                  const TimeReader& activeAt = {});
    // The processes that evaluate, given the same assertions, time, configuration and readings,
    // would ask isBusy about: those of assertions it judges on the CPU (none past the age
    // backstop, none of a process that has ended) whose tree's CPU rate since its last sample is
    // below the threshold. Changes nothing, so that what isBusy needs can be gathered for just
    // those before evaluate runs.
    std::set<std::int32_t> quietProcesses(const std::vector<Assertion>& assertions, double now,
                                          const Config& config, const PidTest& isAlive,
                                          const CpuReader& cpuSeconds) const;
    // A sample of a process's CPU taken as one of its assertions was acquired. The first sweep
    // after it then measures the rate from that instant, so that it counts the process at work
    // only when it was: without it that sweep takes the process's first sample, which counts as
    // work at that sweep whatever the process did, and an agent that got its answer and went
    // quiet before it would stay one sweep longer. A sample already held (of an earlier
    // assertion of the process) is judged first as a sweep judges one: work at that instant when
    // the rate since it reaches the threshold.
    void sampleAtAcquire(std::int32_t pid, double cpu, double at, double cpuRateThreshold);
    // Forgets the samples of every process id not in the set.
    void prune(const std::set<std::int32_t>& keeping);

    // Whether the CPU-idle test runs for the assertion: with idle release on, for a process id of
    // 1 or more, and neither for a manual hold nor for a background shell's.
    static bool judgesCpu(const Assertion& assertion, bool enabled);

    const std::unordered_map<std::int32_t, double>& lastCpuTime() const { return lastCpuTime_; }
    const std::unordered_map<std::int32_t, double>& lastSampleAt() const { return lastSampleAt_; }
    const std::unordered_map<std::int32_t, double>& lastActiveAt() const { return lastActiveAt_; }

  private:
    void forget(std::int32_t pid);
    // Moves the process's last active time forward to at, never backward.
    void markActive(std::int32_t pid, double at);
    bool isIdle(const Assertion& assertion, double cpu, double now, const Config& config,
                const PidTest& isBusy, const TimeReader& activeAt);
    // The CPU rate of the assertion's process since its last sample, or absent when there is no
    // sample of it (or only one taken before the assertion, of an earlier holder of the pid).
    std::optional<double> rateSinceSample(const Assertion& assertion, double cpu, double now) const;
    // Whether the assertion is released by the age backstop at now.
    static bool pastBackstop(const Assertion& assertion, double now, const Config& config);

    std::unordered_map<std::int32_t, double> lastCpuTime_;
    std::unordered_map<std::int32_t, double> lastSampleAt_;
    std::unordered_map<std::int32_t, double> lastActiveAt_;
};

// "maxAgeBackstop", "deadProcess", "cpuIdle" or "ttlExpired".
std::string_view rawValue(IdleReleaseEvaluator::Release::Reason reason);
std::optional<IdleReleaseEvaluator::Release::Reason> idleReleaseReasonFromRawValue(
    std::string_view rawValue);

}  // namespace velantrix
