#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "VelantrixDaemon/monitors/AssertionSource.hpp"
#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"
#include "VelantrixDaemon/monitors/MainLoopRelay.hpp"
#include "VelantrixDaemon/monitors/PowerAssertionReader.hpp"
#include "platform/Clock.hpp"
#include "platform/Logger.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/Scheduler.hpp"
#include "platform/TcpConnections.hpp"
#include "shared/policy/IdleReleaseEvaluator.hpp"
#include "shared/policy/ProcessResolver.hpp"

namespace velantrix {

// The periodic sweep over the held assertions while the computer is kept awake: every
// sweepInterval seconds (the first one sweepInterval after blocking began) it hands the
// assertions, a fresh process tree and the processes holding sleep locks to the idle release
// evaluator, logs the outcome and reports the releases. An agent whose CPU is quiet still counts
// as busy while its tree holds a sleep lock or a TCP connection that waits for an answer, and as
// at work when data last came in on one (ConnectionActivityReader); connections between the
// agent's own processes, and those its listeners took in, do not count, and a tree whose sockets
// a listing cut short or refused did not all show counts as busy (logged once, and once when the
// listing is whole again). Never touches the registry. Main loop only: it waits for
// the assertions without holding the loop, and for the list of sleep locks at most sleepLockWait
// seconds: a sweep whose list has not come by then goes on without it (no process counts as
// holding a lock), and while a question is unanswered no other is asked, so a system bus that
// does not answer delays no sweep after the first and piles nothing up.
class IdleMonitor {
  public:
    static constexpr double sweepInterval = 30.0;
    static constexpr double sleepLockWait = 2.0;
    using Release = IdleReleaseEvaluator::Release;

    IdleMonitor(const ProcessTable& processes, std::unique_ptr<PowerAssertions> powerAssertions,
                const TcpConnectionTable& connections, const Clock& clock, Scheduler& scheduler);
    ~IdleMonitor();
    IdleMonitor(const IdleMonitor&) = delete;
    IdleMonitor& operator=(const IdleMonitor&) = delete;

    // Schedules the sweep when already blocking. Called once, after the callbacks and settings
    // are set. Sweeps nothing at once.
    void start();

    // Settings: plain stores, used by the next sweep.
    void setEnabled(bool enabled) { enabled_ = enabled; }
    void setIdleThresholdSeconds(double seconds) { idleThresholdSeconds_ = seconds; }
    // The sweep's period (sweepInterval unless a test of the whole program shortens it); takes
    // effect when the sweep is next scheduled.
    void setSweepPeriod(double seconds) { sweepPeriod_ = seconds > 0 ? seconds : sweepInterval; }
    bool enabled() const { return enabled_; }
    double idleThresholdSeconds() const { return idleThresholdSeconds_; }
    double maxAssertionAgeHours() const { return maxAssertionAgeHours_; }

    // True: schedule the sweep (unless scheduled); false: stop it and forget every CPU sample.
    void setBlocking(bool blocking);
    bool isBlocking() const { return isBlocking_; }
    bool isSweepScheduled() const { return timer_.isActive(); }

    // An assertion was acquired: unless the sweep leaves its CPU alone
    // (IdleReleaseEvaluator::judgesCpu), the CPU of its process's tree is sampled soon, on the
    // main loop after the work already queued there (the answer to the acquire among it), with
    // one read of the process tree for every assertion acquired meanwhile. The first sweep then
    // judges the agent on what it did since the acquire (IdleReleaseEvaluator::sampleAtAcquire).
    void noteAcquired(const Assertion& assertion);

    // Forgets every CPU sample (after a wake).
    void resetEvaluator();
    const IdleReleaseEvaluator& evaluator() const { return evaluator_; }

    // Set by the coordinator. assertionSource gives the assertions to sweep; onIdleRelease gets
    // the releases of one sweep, without repeated keys, never an empty list.
    AssertionSource assertionSource;
    std::function<void(std::vector<Release>)> onIdleRelease;

    // One sweep (what the timer runs).
    void tick();

    // Whether pid or any of its descendants in childMap is in asserting. Visits each process
    // once, so a loop in the map ends.
    static bool hasAssertingDescendant(std::int32_t pid, const std::set<std::int32_t>& asserting,
                                       const ProcessResolver::ChildMap& childMap);

  private:
    // The rest of a sweep, once the sleep locks are listed (or have not come in time): asks for
    // the assertions and sweeps them.
    void sweepWithLocks(const std::set<std::int32_t>& asserting);
    // A sweep once the sleep locks are listed and the assertions are there: the settings, the
    // process tree, the evaluation and its report.
    void sweep(const std::vector<Assertion>& assertions, const std::set<std::int32_t>& asserting);
    void evaluate(const std::vector<Assertion>& assertions,
                  const IdleReleaseEvaluator::Config& config,
                  const ProcessResolver::ChildMap& childMap,
                  const std::set<std::int32_t>& asserting);
    // Samples the CPU of the trees of the processes acquired since the last time.
    void sampleAcquired();

    Logger log_;
    const ProcessTable& processes_;
    ProcessResolver resolver_;
    std::unique_ptr<PowerAssertions> powerAssertions_;
    PowerAssertionReader powerAssertionReader_;
    ConnectionActivityReader connectionActivity_;
    const Clock& clock_;
    bool enabled_ = true;
    double sweepPeriod_ = sweepInterval;
    double idleThresholdSeconds_ = 90;
    double maxAssertionAgeHours_ = 24;
    bool isBlocking_ = false;
    ProcessResolver::ChildMap sweepChildMap_;
    IdleReleaseEvaluator evaluator_;
    ScopedTimer timer_;
    // Active while a sweep waits for the sleep locks: how long it waits at most.
    ScopedTimer lockWait_;
    // Processes whose assertions were acquired and whose CPU is still to be sampled, and the
    // timer that samples them.
    std::set<std::int32_t> acquiredPids_;
    ScopedTimer acquireSample_;
    // A question for the sleep locks has not been answered yet.
    bool listingLocks_ = false;
    // The last sweep's connection check stopped at its bound.
    bool connectionBoundReached_ = false;
    // The last listing of TCP connections was cut short or failed.
    bool connectionListingIncomplete_ = false;
    MainLoopRelay relay_;
};

}  // namespace velantrix
