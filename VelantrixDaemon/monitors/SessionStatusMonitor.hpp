#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VelantrixDaemon/monitors/AssertionSource.hpp"
#include "platform/BackgroundWork.hpp"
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
// assertions and hands the actions to the coordinator. Main loop only, except the reading of the
// files: that runs on the background work, so no file (however many, large or slow to read)
// holds up the main loop; a tick that comes while the last read is still going is skipped.
class SessionStatusMonitor {
  public:
    using Actions = std::vector<SessionWaitEvaluator::Action>;
    // Applies one tick's actions and calls done (on the main loop) once they are applied.
    using ActionsHandler = std::function<void(Actions actions, std::function<void()> done)>;
    using LivenessProbe = std::function<bool(std::int32_t pid)>;

    static constexpr double tickSeconds = 10.0;
    // Status files are a few hundred bytes; a larger file is not one and is not read.
    static constexpr std::size_t maxStatusFileBytes = 64 * 1024;
    // Claude Code keeps one file per running session. Of a folder with more files than this,
    // only the most recently changed ones are read, so that what one read costs (and holds) has
    // a bound however many files lie there.
    static constexpr std::size_t maxSessionFiles = 1024;
    // What a session waits for is a short label; it becomes the assertion's waiting mark, which
    // the status and the state file carry, and is cut to this many bytes (at a character).
    static constexpr std::size_t maxWaitingForBytes = 256;
    // Session files newly found malformed that one read names in the log; the others are counted.
    static constexpr std::size_t maxMalformedNamedPerRead = 3;

    // What one read of the sessions folder found: the statuses in name order, and the names of
    // session files that did not parse.
    struct SessionFiles {
        std::vector<ClaudeSessionStatus> statuses;
        std::set<std::string> malformed;
    };

    // sessionsDirectory: where the status files are (ClaudeSessionStatus::sessionsDirectory()
    // in production); work: where the files are read; isProcessAlive: the process-liveness
    // probe. The scheduler and the work must outlive the monitor's jobs.
    SessionStatusMonitor(Scheduler& scheduler, const Clock& clock, std::string sessionsDirectory,
                         BackgroundWork& work, LivenessProbe isProcessAlive);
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

    // Reads the status files in a folder, at most maxSessionFiles of them (the most recently
    // changed), in name order: unreadable ones, and files over maxStatusFileBytes, are skipped,
    // as is a status whose session id is longer than any assertion key (it can belong to none);
    // waitingFor is cut to maxWaitingForBytes. Blocking; safe on any thread.
    static SessionFiles readSessionFiles(const std::string& directory);
    // The status files on disk now, read on the calling thread; a malformed one is logged once
    // while it stays so.
    std::vector<ClaudeSessionStatus> readStatuses();

    // One tick: what the timer runs. Starts the read of the files, and evaluates once it is done.
    void tick();

    bool isTicking() const { return timer_.isActive(); }

  private:
    // The names of the session files to read: at most maxSessionFiles, the most recently
    // changed, in name order.
    static std::vector<std::string> sessionFileNames(const std::string& directory);
    void updateTimer();
    void filesRead(SessionFiles files);
    void noteMalformed(std::set<std::string> malformed);
    void evaluate(const std::vector<Assertion>& assertions,
                  const std::vector<ClaudeSessionStatus>& statuses);
    void logAction(const SessionWaitEvaluator::Action& action) const;

    Logger log_;
    Scheduler& scheduler_;
    const Clock& clock_;
    BackgroundWork& work_;
    AgentWaitingPolicy policy_ = AgentWaitingPolicy::grace;
    double graceSeconds_ = 600.0;
    std::string sessionsDirectory_;
    LivenessProbe isProcessAlive_;
    SessionWaitEvaluator evaluator_;
    ScopedTimer timer_;
    bool isBlocking_ = false;
    // A read of the files is under way on the background work.
    bool reading_ = false;
    // Malformed files already logged, by name.
    std::set<std::string> malformedReported_;
    // Dropped by the destructor, so late completions find no monitor.
    std::shared_ptr<SessionStatusMonitor*> self_ = std::make_shared<SessionStatusMonitor*>(this);
};

}  // namespace velantrix
