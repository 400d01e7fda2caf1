#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VelantrixDaemon/monitors/AssertionSource.hpp"
#include "platform/Clock.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"
#include "shared/model/AgentWaitingPolicy.hpp"
#include "shared/model/Assertion.hpp"
#include "shared/policy/ClaudeSessionStatus.hpp"
#include "shared/policy/SessionWaitEvaluator.hpp"

namespace velantrix {

// Watches Claude Code's session status files so that the daemon notices when an agent session
// starts waiting for the user and when it resumes. Every 10 s while blocking, and while any
// session is parked, it reads the files, runs the session-wait evaluator over the current
// assertions and hands the actions to the coordinator. Main loop only.
class SessionStatusMonitor {
  public:
    using Actions = std::vector<SessionWaitEvaluator::Action>;
    // Applies one tick's actions and calls done (on the main loop) once they are applied.
    using ActionsHandler = std::function<void(Actions actions, std::function<void()> done)>;
    using LivenessProbe = std::function<bool(std::int32_t pid)>;

    static constexpr double tickSeconds = 10.0;

    // sessionsDirectory: where the status files are (ClaudeSessionStatus::sessionsDirectory()
    // in production); isProcessAlive: the process-liveness probe.
    SessionStatusMonitor(Scheduler& scheduler, const Clock& clock, std::string sessionsDirectory,
                         LivenessProbe isProcessAlive);
    SessionStatusMonitor(const SessionStatusMonitor&) = delete;
    SessionStatusMonitor& operator=(const SessionStatusMonitor&) = delete;

    // Set by the coordinator before start().
    AssertionSource assertionSource;
    ActionsHandler onActions;

    // Starts or stops ticking as the blocking state and the parked sessions ask.
    void start();

    bool isBlocking() const { return isBlocking_; }
    // A changed value starts or stops ticking; an unchanged one does nothing.
    void setIsBlocking(bool blocking);

    AgentWaitingPolicy policy() const { return policy_; }
    void setPolicy(AgentWaitingPolicy policy) { policy_ = policy; }
    double graceSeconds() const { return graceSeconds_; }
    void setGraceSeconds(double seconds) { graceSeconds_ = seconds; }

    // The status files on disk now, in name order; unreadable and malformed ones are skipped (a
    // malformed one is logged once while it stays so).
    std::vector<ClaudeSessionStatus> readStatuses() const;

    // One tick: what the timer runs.
    void tick();

    bool isTicking() const { return timer_.isActive(); }

  private:
    void updateTimer();
    void evaluate(const std::vector<Assertion>& assertions);
    void logAction(const SessionWaitEvaluator::Action& action) const;

    Logger log_;
    const Clock& clock_;
    AgentWaitingPolicy policy_ = AgentWaitingPolicy::grace;
    double graceSeconds_ = 600.0;
    std::string sessionsDirectory_;
    LivenessProbe isProcessAlive_;
    SessionWaitEvaluator evaluator_;
    ScopedTimer timer_;
    bool isBlocking_ = false;
    // Malformed files already logged, by name.
    mutable std::set<std::string> malformedReported_;
    // Dropped by the destructor, so late completions find no monitor.
    std::shared_ptr<SessionStatusMonitor*> self_ = std::make_shared<SessionStatusMonitor*>(this);
};

}  // namespace velantrix
