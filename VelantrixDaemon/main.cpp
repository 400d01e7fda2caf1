// VelantrixDaemon: the per-user daemon that keeps the computer awake while agents work.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "VelantrixDaemon/daemon/DaemonEnvironment.hpp"
#include "platform/AsioScheduler.hpp"
#include "platform/Logger.hpp"
#include "platform/MainLoop.hpp"
#include "platform/OpenFileLimit.hpp"
#include "platform/Paths.hpp"
#include "platform/PrivateFolder.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/bus/ServiceReadiness.hpp"
#include "shared/model/VelantrixConstants.hpp"

using namespace velantrix;

namespace {

constexpr double minimumPeriodSeconds = 0.05;

// A period from the environment: VELANTRIX_IDLE_SWEEP_SECONDS for runs that want to see idle
// releases sooner, VELANTRIX_RECONCILE_SECONDS for tests of what a reconcile mends. A period
// under 0.05 s is ignored: a timer that comes round at once would keep the main loop busy with
// nothing else.
std::optional<double> periodFromEnvironment(const char* name) {
    const auto text = environmentVariable(name);
    if (!text || text->empty())
        return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    if (*end != '\0' || !(seconds >= minimumPeriodSeconds))
        return std::nullopt;
    return seconds;
}

[[noreturn]] void refuseSupportFolder(const Logger& boot, const FolderRefused& refused) {
    boot.error(std::string("Refusing the data folder ") + refused.what() + " — exiting");
    exitProcessNow(1);
}

}  // namespace

int main() {
    // Every idle client of the command socket holds a descriptor; a low soft limit would let a
    // few hundred of them starve the state file and the helper connection.
    raiseOpenFileLimit();
    const auto sink = std::make_shared<SyslogAndTerminalSink>();
    Logger::setSink(sink);
    const Logger boot(std::string(VelantrixConstants::daemonIdentifier), "Boot");
    boot.notice("daemon starting — uid=" + std::to_string(realUserId()) +
                ", pid=" + std::to_string(ownProcessId()));

    // Without a support folder of its own, its state and socket have no place that others cannot
    // reach: nothing to run on.
    std::optional<PrivateFolder> support;
    try {
        support = VelantrixConstants::openSupportFolder();
    } catch (const FolderRefused& refused) {
        refuseSupportFolder(boot, refused);
    }

    // One daemon per user, decided by a lock on a file of the support folder that the daemon
    // holds for as long as it runs (the kernel lets it go however the process ends), taken
    // before anything else is looked at. A second daemon (started by hand while the service
    // runs, or at the same moment) would take the command socket and leave the first
    // unreachable, still blocking. It leaves before it reads or writes anything, with a status
    // of its own, after which the unit does not start it again every second while the other
    // one runs.
    const std::string lockName(VelantrixConstants::daemonLockFileName);
    static std::optional<HeldFileLock> oneDaemon;
    try {
        oneDaemon = support->lockExclusively(lockName);
    } catch (const std::exception& error) {
        boot.error(std::string("Cannot take the daemon's lock: ") + error.what() + " — exiting");
        exitProcessNow(1);
    }
    if (!oneDaemon) {
        boot.error("Another Velantrix daemon already runs for this user (it holds " +
                   support->pathOf(lockName) + ") — this one exits and changes nothing");
        exitProcessNow(VelantrixConstants::anotherDaemonRunsExitStatus);
    }

    asio::io_context io;
    AsioScheduler scheduler(io);
    DaemonEnvironment environment = DaemonEnvironment::real(io, scheduler);
    environment.logSink = sink;
    environment.idleSweepSeconds = periodFromEnvironment("VELANTRIX_IDLE_SWEEP_SECONDS");
    environment.reconcileSeconds = periodFromEnvironment("VELANTRIX_RECONCILE_SECONDS");
    // Lives until the process ends (never destroyed: the process leaves through _exit).
    static Daemon* daemon = nullptr;
    try {
        daemon = new Daemon(std::move(environment));
    } catch (const FolderRefused& refused) {
        refuseSupportFolder(boot, refused);  // made unusable since it was looked at above
    }

    // SIGTERM is handled on the main loop: persist, clear the block or, while something is held,
    // hand it over to the helper (waiting at most 2 s for it), then leave at once.
    asio::signal_set terminate(io, SIGTERM);
    terminate.async_wait([](const asio::error_code& error, int) {
        if (!error)
            daemon->shutdown([] { exitProcessNow(0); });
    });

    scheduler.post([] {
        daemon->start();
        // Both sockets listen once start() has returned: from now on a request is answered, so
        // the service manager may report the daemon started (the unit is of Type=notify).
        notifyServiceReady();
    });
    auto keepRunning = asio::make_work_guard(io);
    runMainLoop(io, boot);
    exitProcessNow(0);
}
