// Start-up: restore the last run's assertions, start the observers, monitors and servers, and
// tell the helper where things stand.
#include <exception>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "shared/policy/ProcessResolver.hpp"
#include "shared/policy/RestoreFilter.hpp"

namespace velantrix {

// Order matters here: the registry is restored before the expiry timer and the monitors read it,
// and the servers start last, so requests reaching them see a restored registry and wired
// monitors.
void Daemon::start(Done done) {
    log_.info("Velantrix daemon starting");
    restoreState();
    updateExpiryTimer();
    startBlockingObserver();
    startDisplayObserver();
    wireMonitors();
    startServers();

    // The monitors were started without the blocking and lid state, so they are told both here.
    // They are told after the restore, which has already set the registry's blocking state.
    isBlocking_ = registry_.isBlocking();
    thermalMonitor_.setBlocking(isBlocking_);
    thermalMonitor_.setLidClosed(lidMonitor_.isLidClosed());
    batteryMonitor_.setBlocking(isBlocking_);
    batteryMonitor_.setLidClosed(lidMonitor_.isLidClosed());
    idleMonitor_.setBlocking(isBlocking_);
    sessionStatusMonitor_.setIsBlocking(isBlocking_);
    updateLidWatch();

    // Only assertions with a pid of 1 or more belong to a process that can be watched; pid 0 or a
    // negative pid is skipped. processWatcher_ was started in wireMonitors, so it can take these
    // pids.
    for (const auto& assertion : registry_.snapshot())
        if (assertion.pid >= 1)
            processWatcher_.watch(assertion.pid);

    // A re-apply after a failure may come after a long stop: what ended meanwhile goes first.
    helperClient_.blockStillWanted = [this] {
        pruneEnded();
        return registry_.isBlocking();
    };
    // The helper gets the restored blocking state first. Only once its answer arrives does done
    // run, after the version check and the sweep and reconcile timers. An empty done is allowed.
    helperClient_.setSleepBlocked(registry_.isBlocking(), guarded([this, done = std::move(done)] {
                                      helperClient_.checkHelperVersion();
                                      updateSweepTimer();
                                      updateReconcileTimer();
                                      if (done)
                                          done();
                                  }));
}

void Daemon::restoreState() {
    // Without a saved state nothing is restored, and isPaused_ keeps its current value.
    const auto state = stateStore_.load();
    if (!state)
        return;
    isPaused_ = state->paused;
    const ProcessTable& table = *env_.processTable;
    const ProcessResolver resolver(table);
    // The three filters run in sequence, each on the previous one's kept list. This one drops
    // pre-boot or recycled pids, judged by executable path and process start time.
    const auto outcome = RestoreFilter::filter(
        state->assertions, RestoreFilter::bootTime(table),
        [&resolver](std::int32_t pid) { return resolver.executablePath(pid); },
        [&table](std::int32_t pid) { return table.startTime(pid); });
    if (!outcome.dropped.empty())
        log_.notice("Dropped " + std::to_string(outcome.dropped.size()) +
                    " stale persisted assertion(s) (pre-boot or recycled pid)");
    // A hold whose time ran out while no daemon ran is not taken up, not even for a moment: the
    // helper would be asked to block sleep for nobody.
    const auto current = RestoreFilter::unexpired(outcome.kept, now());
    if (!current.dropped.empty())
        log_.notice("Dropped " + std::to_string(current.dropped.size()) +
                    " persisted assertion(s) whose expiry came while the daemon was not running");
    // A file holds what an acquire could never have made the registry hold: the newest stay.
    const auto limited =
        RestoreFilter::withinLimits(current.kept, maxAssertions, maxAssertionsPerPid);
    if (!limited.dropped.empty())
        log_.notice("Dropped " + std::to_string(limited.dropped.size()) +
                    " persisted assertion(s) over the limits (" + std::to_string(maxAssertions) +
                    " in all, " + std::to_string(maxAssertionsPerPid) +
                    " per process) — the newest were kept");
    // The registry holds only what passed all three filters.
    registry_.restore(limited.kept);
    // The file is rewritten only when a filter dropped something, so it again matches the
    // registry. A file with nothing dropped stays untouched.
    if (!outcome.dropped.empty() || !current.dropped.empty() || !limited.dropped.empty())
        persistState();
    log_.info("Restored " + std::to_string(limited.kept.size()) +
              " assertions from state file (paused=" + (isPaused_ ? "true" : "false") + ")");
}

void Daemon::wireMonitors() {
    // Each event is posted to the main loop, so the handler runs there later and not inside the
    // monitor's own callback.
    systemPowerMonitor_.onWake = guarded([this] { post([this] { handleWake(); }); });
    lidMonitor_.onChange =
        guarded([this](bool closed) { post([this, closed] { handleLidChange(closed); }); });
    lidMonitor_.onStateFound =
        guarded([this](bool closed) { post([this, closed] { handleLidFound(closed); }); });

    processWatcher_.onProcessExit =
        guarded([this](std::int32_t pid) { post([this, pid] { handleProcessExit(pid); }); });
    // Started here so that start() can watch the restored pids right after wireMonitors returns.
    processWatcher_.start();

    // The monitors wait for the assertions; once the coordinator is gone they get none.
    const auto assertionSource = [this, alive = std::weak_ptr<bool>(alive_)](
                                     std::function<void(std::vector<Assertion>)> completion) {
        completion(alive.lock() ? monitorAssertions() : std::vector<Assertion>{});
    };
    // The settings reach the monitors before any of them starts, so the first sweep or reading
    // already uses the configured thresholds.
    applySettingsToMonitors();

    idleMonitor_.onIdleRelease =
        guarded([this](std::vector<IdleReleaseEvaluator::Release> releases) {
            post([this, releases = std::move(releases)] { handleIdleRelease(releases); });
        });
    idleMonitor_.assertionSource = assertionSource;
    idleMonitor_.onUnseenChanged =
        guarded([this] { post([this] { broadcastIfWarningsChanged(); }); });
    // The sweep period changes only when the environment gives one; otherwise the idle monitor
    // keeps its own.
    if (env_.idleSweepSeconds)
        idleMonitor_.setSweepPeriod(*env_.idleSweepSeconds);
    idleMonitor_.start();

    sessionStatusMonitor_.assertionSource = assertionSource;
    sessionStatusMonitor_.onActions = [this, alive = std::weak_ptr<bool>(alive_)](
                                          SessionStatusMonitor::Actions actions,
                                          std::function<void()> finished) {
        // When the coordinator is gone the actions are dropped, but finished is still called, so
        // the monitor is not left waiting.
        if (alive.lock())
            applySessionWaitActions(actions, std::move(finished));
        else if (finished)
            finished();
    };
    sessionStatusMonitor_.start();

    // Readings and refreshes call in directly, without a post; only the cutout is posted.
    thermalMonitor_.onReading =
        guarded([this](double celsius) { noteTemperatureReading(celsius); });
    thermalMonitor_.onCutout = guarded([this] { post([this] { handleThermalCutout(); }); });
    thermalMonitor_.onRefreshed = guarded([this] { temperatureRefreshed(); });
    thermalMonitor_.start();

    // The battery's level and charging flag are ignored here; any reading only makes the cutout
    // latch be checked again.
    batteryMonitor_.onReading = guarded([this](std::int64_t, bool) { recheckCutoutLatch(); });
    batteryMonitor_.onCutout = guarded([this] { post([this] { handleLowBatteryCutout(); }); });
    batteryMonitor_.start();
}

void Daemon::startServers() {
    // Server is empty when the factory is missing or throws a std::exception, so a missing factory
    // and a failed start end the same way.
    const auto startOne = [this](const char* name, const auto& make, auto&&... args) {
        if (!make)
            return DaemonEnvironment::Server{};
        try {
            return make(args...);
        } catch (const std::exception& error) {
            // The daemon keeps running without that server.
            log_.error(std::string(name) + " did not start: " + error.what());
            return DaemonEnvironment::Server{};
        }
    };
    appXPCServer_ = startOne("App service", env_.makeAppServer,
                             static_cast<DaemonOperations&>(*this), statusBroadcaster_);
    cliServer_ = startOne("Command socket", env_.makeCLIServer,
                          static_cast<DaemonOperations&>(*this), supportFolder_);
}

}  // namespace velantrix
