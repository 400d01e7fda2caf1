#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VelantrixDaemon/daemon/DaemonEnvironment.hpp"
#include "VelantrixDaemon/daemon/DaemonOperations.hpp"
#include "VelantrixDaemon/effectors/ChimePlayer.hpp"
#include "VelantrixDaemon/effectors/DisplayHold.hpp"
#include "VelantrixDaemon/effectors/ScreenLocker.hpp"
#include "VelantrixDaemon/monitors/BatteryMonitor.hpp"
#include "VelantrixDaemon/monitors/IdleMonitor.hpp"
#include "VelantrixDaemon/monitors/LidStateMonitor.hpp"
#include "VelantrixDaemon/monitors/ProcessWatcher.hpp"
#include "VelantrixDaemon/monitors/SessionStatusMonitor.hpp"
#include "VelantrixDaemon/monitors/SystemPowerMonitor.hpp"
#include "VelantrixDaemon/monitors/ThermalMonitor.hpp"
#include "VelantrixDaemon/servers/HelperClient.hpp"
#include "VelantrixDaemon/servers/StatusBroadcaster.hpp"
#include "VelantrixDaemon/store/EventLog.hpp"
#include "VelantrixDaemon/store/StateStore.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"
#include "shared/model/AssertionRegistry.hpp"
#include "shared/model/AwaySummary.hpp"
#include "shared/model/DaemonEvent.hpp"
#include "shared/model/ExecutableStaleness.hpp"
#include "shared/model/Uuid.hpp"
#include "shared/model/VelantrixSettings.hpp"
#include "shared/policy/AwaySummaryBuilder.hpp"
#include "shared/policy/CutoutLatch.hpp"
#include "shared/policy/IdleReleaseEvaluator.hpp"
#include "shared/policy/ReleaseCause.hpp"
#include "shared/policy/SessionWaitEvaluator.hpp"

namespace velantrix {

// The daemon's coordinator: owns the registry of assertions, the helper client, the state file
// and event log, the settings, every monitor and effector, the servers, the status broadcaster,
// the timers and the lid-closed bookkeeping, and decides what happens on every acquire, release,
// lid change, wake, cutout and sweep. Lives on the main loop: every operation runs there, one at
// a time. Built once; nothing starts before start().
class Daemon final : public DaemonOperations {
  public:
    using AcquireResult = velantrix::AcquireResult;
    using HoldResult = velantrix::HoldResult;

    // Limits on assertions not held yet.
    static constexpr std::size_t maxAssertions = 128;
    static constexpr std::size_t maxAssertionsPerPid = 32;
    // While blocking the wish is sent to the helper again this often: the helper drops the wish
    // of a daemon it has heard nothing from for a few of these (one stopped or hung).
    static constexpr double reconcileInterval = 20.0;
    static constexpr double sweepInterval = 30.0;
    static constexpr double latchRecheckInterval = 60.0;
    // How long a status request waits for a fresh temperature before it is answered with the
    // last one: the sensors are read off the main loop, and a wedged one must not hold it up.
    static constexpr double statusReadingWait = 0.5;
    static constexpr double shutdownHelperDeadline = 2.0;
    // How long the answer to a hold that wants the display kept on waits for the login manager's
    // answer to the display lock, so that it can say whether the display is kept on.
    static constexpr double displayAnswerWait = 0.5;
    static constexpr const char* sniffedReason = "auto (process sniffing)";

    // Throws FolderRefused when the environment's support folder is not the user's own (another
    // user's, writable by others, a link): the daemon cannot run without it.
    explicit Daemon(DaemonEnvironment environment);
    ~Daemon() override;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Restores the last run's assertions, starts the observers, monitors and servers, and tells
    // the helper the blocking state; done runs once the helper answered and the timers run.
    void start(Done done = {});
    // Writes the state and clears the sleep block, or hands it over to the helper while
    // something is held, waiting at most shutdownHelperDeadline for the helper; done runs then
    // (the caller ends the process).
    void shutdown(Done done);

    // The servers' operations. Each completes on the main loop.
    void acquire(Assertion assertion, Completion<AcquireResult> done) override;
    void placeHold(std::optional<std::string> reason, std::optional<double> ttlSeconds,
                   std::optional<std::int32_t> pid, std::optional<std::string> tool, bool display,
                   Completion<HoldResult> done) override;
    void releaseAssertion(std::string key, Completion<bool> done) override;
    void forceReleaseAll(Done done) override;
    void setPaused(bool paused, Done done) override;
    void currentStatus(Completion<DaemonStatus> done) override;
    std::optional<AwaySummary> consumeAwaySummary() override;
    void reloadSettings() override;
    void relaunchIfBinaryReplaced() override;
    std::size_t assertionCount() const override { return registry_.count(); }
    std::optional<std::string> sleepBlockWarning() const override;
    bool anotherUserKeepsAwake() const override;
    std::optional<std::string> displayHoldWarning() const override;

    // The same without a completion, for the coordinator's own roads and its tests.
    AcquireResult acquireNow(Assertion assertion);
    HoldResult placeHoldNow(std::optional<std::string> reason, std::optional<double> ttlSeconds,
                            std::optional<std::int32_t> pid, std::optional<std::string> tool,
                            bool display);
    bool releaseNow(const std::string& key);
    DaemonStatus statusNow();

    // Monitor reactions (the targets of the callbacks start() sets).
    void handleLidChange(bool closed);
    // The lid's position found after a time it was not watched: taken over, not acted on.
    void handleLidFound(bool closed);
    void noteTemperatureReading(double celsius);
    void handleThermalCutout();
    void handleLowBatteryCutout();
    void recheckCutoutLatch();
    void handleProcessExit(std::int32_t pid);
    void handleIdleRelease(const std::vector<IdleReleaseEvaluator::Release>& releases);
    void applySessionWaitActions(const std::vector<SessionWaitEvaluator::Action>& actions,
                                 Done done);
    void handleWake(Done done = {});
    void reconcile(Done done = {});
    void sniffAgentProcesses();

    // Read-only views for tests and the status.
    const AssertionRegistry& registry() const { return registry_; }
    const VelantrixSettings& settings() const { return settings_; }
    const CutoutLatch& cutoutLatch() const { return cutoutLatch_; }
    bool isPaused() const { return isPaused_; }
    bool isBlocking() const { return isBlocking_; }
    ReleaseCause lastReleaseCause() const { return lastReleaseCause_; }
    const std::set<std::int32_t>& sniffSuppressedPids() const { return sniffSuppressedPids_; }
    const std::optional<double>& lidClosedAt() const { return lidClosedAt_; }
    const std::vector<AwaySummaryBuilder::HeldAgent>& heldAtClose() const { return heldAtClose_; }
    const std::map<std::string, double>& awayReleasedAt() const { return awayReleasedAt_; }
    const std::optional<double>& peakTempWhileClosed() const { return peakTempWhileClosed_; }
    bool thermalCutoutWhileClosed() const { return thermalCutoutWhileClosed_; }
    bool lowBatteryCutoutWhileClosed() const { return lowBatteryCutoutWhileClosed_; }
    bool awaySummaryPending() const { return pendingAwaySummary_.has_value(); }
    bool isSweepTimerRunning() const { return sweepTimer_.isActive(); }
    bool isReconcileTimerRunning() const { return reconcileTimer_.isActive(); }
    bool isLatchRecheckTimerRunning() const { return latchRecheckTimer_.isActive(); }
    bool isExpiryTimerRunning() const { return expiryTimer_.isActive(); }
    const Uuid& bootID() const { return bootID_; }
    HelperClient& helperClient() { return helperClient_; }
    LidStateMonitor& lidMonitor() { return lidMonitor_; }
    ThermalMonitor& thermalMonitor() { return thermalMonitor_; }
    BatteryMonitor& batteryMonitor() { return batteryMonitor_; }
    IdleMonitor& idleMonitor() { return idleMonitor_; }
    SessionStatusMonitor& sessionStatusMonitor() { return sessionStatusMonitor_; }
    ProcessWatcher& processWatcher() { return processWatcher_; }
    DisplayHold& displayHold() { return displayHold_; }
    StatusBroadcaster& statusBroadcaster() { return statusBroadcaster_; }
    const EventLog& eventLog() const { return eventLog_; }

  private:
    // Start-up.
    void restoreState();
    void wireMonitors();
    void startServers();
    void pushBlockingIntoMonitors();

    // Change recording: the event (when given), the state file, then the status broadcast.
    void recordChange(std::optional<DaemonEvent> event);
    void persistState();
    void broadcastStatus();
    void broadcast(const DaemonStatus& status);
    // Runs an answer to a server on the main loop, after the work its change started there. The
    // state file already holds every change made so far (saves are written at once), so what a
    // caller was told survives a crash right after.
    void answerOnceStored(Done answer);

    // Blocking and display observers.
    void startBlockingObserver();
    void startDisplayObserver();
    // Takes the stream's values on the main loop, one task each, from the first follow on.
    void follow(AsyncStream<bool>& stream, AsyncStream<bool>::Consumer consumer);
    void processNextBlockingValue();
    void handleBlockingChange(bool blocking, Done done);
    void finishUnblocking();
    void playPreSleepCue(Done done);
    void updateReconcileTimer();
    // Tells the helper the registry's blocking state and the display hold its display state,
    // once what ended unseen is released; when that release lifts the block, the observer tells
    // the helper (after the cue) and nothing is sent here.
    void resendBlockingAndDisplay(Done done);
    // Releases what ended while the daemon did not look (stopped, or the computer asleep):
    // assertions whose expiry has come and those whose process is gone, whose exit may not have
    // been read yet. Asked before the block is asked for again, so that the helper is not asked
    // to hold what nobody needs. Returns whether it released anything.
    bool pruneEnded();
    // Runs done once the display lock asked for has its answer, or after displayAnswerWait.
    void afterDisplayAnswer(Done done);
    // Whether the replaced executable may be left now; logs why not when it was replaced.
    bool mayRelaunch();

    // Reads config.json, logs a warning for each of its problems and keeps them for the status.
    VelantrixSettings readSettings();
    // One warning while config.json has a problem.
    std::optional<std::string> settingsWarning() const;
    // One warning while the idle sweep counts an agent as busy because it cannot see all of its
    // connections.
    std::optional<std::string> idleCheckWarning() const;
    // Settings pushed into the monitors at start-up and on reload.
    void applySettingsToMonitors();
    void updateSweepTimer();
    void pruneSuppressedPids();

    // Expiries: one timer, set for the earliest expiry held, none when nothing expires.
    void updateExpiryTimer();
    void releaseExpiredAssertions();

    // Lid and away tracking.
    // Tells the lid monitor whether the lid's position matters now: while keeping awake, while a
    // cutout is latched (opening the lid clears it) and while the user is away.
    void updateLidWatch();
    void recordLidClosedSnapshot(const std::vector<Assertion>& held);
    void recordAwayReleases(const std::set<std::string>& currentKeys);
    void buildAwaySummary();

    // Cutouts.
    void handleCutout(CutoutLatch::Cause cause);
    void updateLatchRecheckTimer();
    void latchRecheckTick();
    // A fresh temperature came, or the status requests stopped waiting for one.
    void temperatureRefreshed();
    // Broadcasts the status when its warnings are not those last broadcast.
    void broadcastIfWarningsChanged();
    // Broadcasts this status, just given in answer to a request, when its warnings are not those
    // last broadcast. A new subscriber's first status comes as such an answer and may carry other
    // warnings than the others were last pushed (nothing is pushed while nobody subscribes):
    // after this every subscriber's last status is this one, and the next change is told to all.
    void broadcastIfWarningsDiffer(const DaemonStatus& status);
    // Answers the waiting status requests once neither the temperature nor the helper's answer
    // is awaited any more.
    void answerStatusRequestsWhenReady();
    void answerWaitingStatusRequests();

    // The monitors' view of the registry.
    std::vector<Assertion> monitorAssertions() const { return registry_.snapshot(); }

    // Wraps a task so that it does nothing once the coordinator is gone.
    template <typename F>
    auto guarded(F task) {
        return
            [alive = std::weak_ptr<bool>(alive_), task = std::move(task)](auto&&... args) mutable {
                if (alive.lock())
                    task(std::forward<decltype(args)>(args)...);
            };
    }
    // Runs a task on the main loop soon, unless the coordinator is gone by then.
    void post(Scheduler::Task task);

    double now() const { return clock_.now(); }
    // Where rendered chimes go: the runtime folder, else "run" in the support folder, when it is
    // the user's own (logged when refused).
    std::optional<PrivateFolder> openChimeFolder() const;

    // The machine.
    DaemonEnvironment env_;
    const Clock& clock_;
    Scheduler& scheduler_;

    Logger log_{"morvane.velantrix.daemon", "Daemon"};
    PrivateFolder supportFolder_;
    AssertionRegistry registry_;
    Uuid bootID_;
    HelperClient helperClient_;
    StateStore stateStore_;
    EventLog eventLog_;
    // What was wrong with config.json when it was last read; before settings_, which reading
    // sets them.
    std::vector<std::string> settingsProblems_;
    VelantrixSettings settings_;
    bool isPaused_ = false;
    LidStateMonitor lidMonitor_;
    ProcessWatcher processWatcher_;
    IdleMonitor idleMonitor_;
    SessionStatusMonitor sessionStatusMonitor_;
    ThermalMonitor thermalMonitor_;
    BatteryMonitor batteryMonitor_;
    ChimePlayer chimePlayer_;
    ScreenLocker screenLocker_;
    SystemPowerMonitor systemPowerMonitor_;
    DaemonEnvironment::Server appXPCServer_;
    DaemonEnvironment::Server cliServer_;
    StatusBroadcaster statusBroadcaster_;
    // The warnings of the last status broadcast (none is made while nobody subscribes).
    std::vector<std::string> warningsBroadcast_;
    ScopedTimer sweepTimer_;
    ScopedTimer reconcileTimer_;
    ScopedTimer expiryTimer_;
    // The expiry the timer is set for.
    std::optional<double> expiryTimerDueAt_;
    DisplayHold displayHold_;
    CutoutLatch cutoutLatch_;
    ScopedTimer latchRecheckTimer_;
    // Status requests waiting for a fresh temperature and the helper's answer, and the bound of
    // their wait.
    std::vector<Completion<DaemonStatus>> statusRequestsWaiting_;
    ScopedTimer statusWaitTimer_;
    bool statusAwaitsTemperature_ = false;
    bool statusAwaitsHelper_ = false;
    bool isBlocking_ = false;
    ReleaseCause lastReleaseCause_ = ReleaseCause::workComplete;
    ExecutableStaleness executableStaleness_;
    std::set<std::int32_t> sniffSuppressedPids_;
    std::optional<double> lidClosedAt_;
    std::vector<AwaySummaryBuilder::HeldAgent> heldAtClose_;
    std::map<std::string, double> awayReleasedAt_;
    std::optional<double> peakTempWhileClosed_;
    bool thermalCutoutWhileClosed_ = false;
    bool lowBatteryCutoutWhileClosed_ = false;
    std::optional<AwaySummary> pendingAwaySummary_;

    // Blocking values not yet handled: the observer takes the next only after the helper call
    // of the previous one returned.
    std::deque<bool> pendingBlockingValues_;
    bool handlingBlockingValue_ = false;
    // An exit for a replaced executable waits on the main loop.
    bool relaunchWaiting_ = false;

    // Last member: callbacks and posted tasks check it before touching the coordinator.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velantrix
