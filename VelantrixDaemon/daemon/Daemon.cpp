/*
 * Builds the daemon coordinator from its environment and carries out the path every recorded
 * change takes. The constructor installs the log sink first, then builds each member in
 * declaration order from pieces of the environment; opening the support folder throws when it is
 * refused. A change goes from recordChange to the event log (when there is an event), to
 * persistState, which saves the registry snapshot and the paused flag and re-arms the expiry
 * timer, and then to the status broadcast. Answers to servers and posted tasks run later on the
 * main loop through guarded wrappers, which do nothing once the coordinator is gone.
 */
#include "VelantrixDaemon/daemon/Daemon.hpp"

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

namespace {

// The log sink is in place before the first line.
DaemonEnvironment prepared(DaemonEnvironment environment) {
    if (environment.logSink)
        Logger::setSink(environment.logSink);
    return environment;
}

}  // namespace

// env_ is declared first, so clock_ and scheduler_ bind to objects it already holds; the sensors
// and sources moved out of env_ here are no longer in it afterwards.
Daemon::Daemon(DaemonEnvironment environment)
    : env_(prepared(std::move(environment))),
      clock_(*env_.clock),
      scheduler_(*env_.scheduler),
      supportFolder_(PrivateFolder::open(env_.supportFolder)),
      registry_(clock_),
      bootID_(Uuid::random()),
      helperClient_(scheduler_, env_.helperConnector),
      stateStore_(supportFolder_, std::string(VelantrixConstants::stateFileName)),
      eventLog_(supportFolder_, std::string(VelantrixConstants::eventLogFileName), clock_),
      settings_(readSettings()),
      lidMonitor_(std::move(env_.lidSensor), std::move(env_.lidNotices), scheduler_,
                  *env_.backgroundWork),
      processWatcher_(scheduler_, *env_.processExitSource),
      idleMonitor_(env_.processTable, std::move(env_.powerAssertions), env_.tcpConnections, clock_,
                   scheduler_, *env_.backgroundWork),
      sessionStatusMonitor_(
          scheduler_, clock_, env_.sessionsDirectory(), *env_.backgroundWork,
          [table = env_.processTable](std::int32_t pid) { return table->isAlive(pid); }),
      thermalMonitor_(std::move(env_.temperatureReader), scheduler_, *env_.backgroundWork),
      batteryMonitor_(std::move(env_.powerSupplies), scheduler_, *env_.backgroundWork),
      chimePlayer_(scheduler_, *env_.soundOutput, *env_.soundFileEncoder, *env_.backgroundWork,
                   openChimeFolder()),
      screenLocker_(*env_.sessionLocker, *env_.commandRunner, *env_.backgroundWork,
                    env_.findProgram, scheduler_),
      systemPowerMonitor_(std::move(env_.systemSleep), scheduler_),
      sweepTimer_(scheduler_),
      reconcileTimer_(scheduler_),
      expiryTimer_(scheduler_),
      displayHold_(*env_.inhibitorLocks, *env_.displays, *env_.backgroundWork, scheduler_),
      latchRecheckTimer_(scheduler_),
      statusWaitTimer_(scheduler_),
      executableStaleness_(env_.executablePath) {}

Daemon::~Daemon() = default;

std::optional<PrivateFolder> Daemon::openChimeFolder() const {
    // An empty runtime folder path goes straight to the support folder's "run" subfolder.
    if (!env_.runtimeFolder.empty()) {
        try {
            return PrivateFolder::open(env_.runtimeFolder);
        } catch (const FolderRefused& refused) {
            // A refused runtime folder is logged rather than thrown, so the daemon still starts
            // and falls back.
            log_.error(std::string("Refusing the runtime folder ") + refused.what() +
                       " — using the data folder");
        }
    }
    try {
        return supportFolder_.subfolder("run");
    } catch (const FolderRefused& refused) {
        log_.error(std::string("Refusing the folder for chimes ") + refused.what() +
                   " — chimes cannot be rendered");
        // With no folder the chime player is built without one instead of stopping start-up.
        return std::nullopt;
    }
}

void Daemon::post(Scheduler::Task task) {
    scheduler_.post(guarded(std::move(task)));
}

void Daemon::recordChange(std::optional<DaemonEvent> event) {
    if (event)
        eventLog_.append(*event);
    persistState();
    broadcastStatus();
}

void Daemon::persistState() {
    auto held = registry_.snapshot();
    // Only while the lid is closed does the snapshot's key set go to recordAwayReleases, to note
    // which assertions have left since the lid closed.
    if (lidClosedAt_) {
        std::set<std::string> keys;
        for (const auto& assertion : held)
            keys.insert(assertion.key);
        recordAwayReleases(keys);
    }
    stateStore_.save(held, isPaused_);
    updateExpiryTimer();
}

void Daemon::answerOnceStored(Done answer) {
    if (!answer)
        return;
    // The state file already holds the change (saves are written at once); the answer goes out
    // after the work the change started on the main loop.
    scheduler_.post(guarded(std::move(answer)));
}

void Daemon::broadcastStatus() {
    // Nobody to tell: the snapshot is not even built.
    if (statusBroadcaster_.subscriberCount() > 0)
        broadcast(statusNow());
}

void Daemon::broadcast(const DaemonStatus& status) {
    // Kept before sending, so later warning checks compare against what subscribers last received.
    warningsBroadcast_ = status.warnings;
    statusBroadcaster_.broadcast(status);
}

}  // namespace velantrix
