#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "VelantrixDaemon/monitors/AssertionSource.hpp"
#include "VelantrixDaemon/monitors/ConnectionActivityReader.hpp"
#include "VelantrixDaemon/monitors/MainLoopRelay.hpp"
#include "VelantrixDaemon/monitors/PowerAssertionReader.hpp"
#include "platform/BackgroundWork.hpp"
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
// agent's own processes, and those its listeners took in, do not count. Only the trees of the
// agents the evaluator will ask about (quiet on the CPU) are looked at, on the background work,
// and a tree whose connections could not all be seen counts as busy (logged once while it lasts,
// and said by connectionsUnseen()). Never touches the registry. Main loop only: it waits for the
// assertions and the look at the connections without holding the loop, and for the list of
// sleep locks at most sleepLockWait seconds: a sweep whose list has not come by then goes on
// without it (no process counts as holding a lock), and while a question is unanswered no other
// is asked, so a system bus that does not answer delays no sweep after the first and piles
// nothing up. A sweep that falls due while the last one's look is still out is left out.
class IdleMonitor {
  public:
    static constexpr double sweepInterval = 30.0;
    static constexpr double sleepLockWait = 2.0;
    using Release = IdleReleaseEvaluator::Release;

    // The look at the connections runs on work, which must outlive the monitor; it keeps the
    // tables it reads alive while it runs.
    IdleMonitor(std::shared_ptr<const ProcessTable> processes,
                std::unique_ptr<PowerAssertions> powerAssertions,
                std::shared_ptr<const TcpConnectionTable> connections, const Clock& clock,
                Scheduler& scheduler, BackgroundWork& work);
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
    // the releases of one sweep, without repeated keys, never an empty list; onUnseenChanged is
    // called when what connectionsUnseen() says changes.
    AssertionSource assertionSource;
    std::function<void(std::vector<Release>)> onIdleRelease;
    std::function<void()> onUnseenChanged;

    // Why the last sweep counted an agent as busy for want of seeing its connections, if it did:
    // its tree held more descriptors than a look reads, or a listing of the connections was cut
    // short or refused.
    enum class Unseen { none, descriptorsUnread, connectionsUnlisted };
    Unseen connectionsUnseen() const { return unseen_; }

    // One sweep (what the timer runs).
    void tick();

    // Whether pid or any of its descendants in childMap is in asserting. Visits each process
    // once, so a loop in the map ends.
    static bool hasAssertingDescendant(std::int32_t pid, const std::set<std::int32_t>& asserting,
                                       const ProcessResolver::ChildMap& childMap);

  private:
    using Look = ConnectionActivityReader::Look;

    // The rest of a sweep, once the sleep locks are listed (or have not come in time): asks for
    // the assertions and sweeps them.
    void sweepWithLocks(const std::set<std::int32_t>& asserting);
    // A sweep once the sleep locks are listed and the assertions are there: the process tree,
    // then the look at the connections of the agents that are quiet on the CPU, if any.
    void sweep(const std::vector<Assertion>& assertions, const std::set<std::int32_t>& asserting);
    // The evaluation of the assertions held now with what the look saw (nothing looked at when
    // absent), its report and log.
    void evaluate(const std::vector<Assertion>& assertions, const std::set<std::int32_t>& asserting,
                  const std::optional<Look>& look, double now);
    IdleReleaseEvaluator::Config config() const;
    // Logs the changes in what the look could not see, and tells of them.
    void noteUnseen(const std::optional<Look>& look);
    // Samples the CPU of the trees of the processes acquired since the last time.
    void sampleAcquired();

    Logger log_;
    std::shared_ptr<const ProcessTable> processes_;
    ProcessResolver resolver_;
    std::unique_ptr<PowerAssertions> powerAssertions_;
    PowerAssertionReader powerAssertionReader_;
    std::shared_ptr<const ConnectionActivityReader> connectionActivity_;
    const Clock& clock_;
    BackgroundWork& work_;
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
    // A look at the connections is out, and the number of times blocking stopped (a look that
    // comes back after that is dropped).
    bool looking_ = false;
    std::uint64_t blockingStops_ = 0;
    Unseen unseen_ = Unseen::none;
    MainLoopRelay relay_;
};

}  // namespace velantrix
