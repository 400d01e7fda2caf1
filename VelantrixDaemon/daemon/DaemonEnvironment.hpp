#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VelantrixDaemon/monitors/CPUTemperatureReader.hpp"
#include "VelantrixDaemon/servers/HelperConnector.hpp"
#include "platform/BackgroundWork.hpp"
#include "platform/Clock.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Displays.hpp"
#include "platform/InhibitorLocks.hpp"
#include "platform/LidNotices.hpp"
#include "platform/LidSensor.hpp"
#include "platform/Logger.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/PowerSupplies.hpp"
#include "platform/PrivateFolder.hpp"
#include "platform/ProcessExitSource.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/ProgramSearch.hpp"
#include "platform/Scheduler.hpp"
#include "platform/SessionLocker.hpp"
#include "platform/SoundFileEncoder.hpp"
#include "platform/SoundOutput.hpp"
#include "platform/SystemSleep.hpp"
#include "platform/TcpConnections.hpp"

namespace asio {
class io_context;
}  // namespace asio

namespace velantrix {

class DaemonOperations;
class StatusBroadcaster;

// Everything the coordinator takes from the machine: the clock and the main loop's scheduler,
// the folders it works in, and the platform pieces under each monitor, effector and the helper
// client. real() gives the machine's; tests fill one with fakes. The coordinator reaches for
// nothing outside it.
struct DaemonEnvironment {
    // A server the coordinator keeps alive once built; started by its factory.
    using Server = std::shared_ptr<void>;

    const Clock* clock = nullptr;
    Scheduler* scheduler = nullptr;

    // The support folder (state.json, config.json, events.log), the runtime folder (sockets,
    // rendered chimes) and the user's home (agents' session files).
    std::string supportFolder;
    std::string runtimeFolder;
    std::string home;

    std::shared_ptr<const ProcessTable> processTable;
    std::shared_ptr<CommandRunner> commandRunner;
    // Installed as the process-wide log sink when given.
    std::shared_ptr<LogSink> logSink;

    // Under the monitors.
    std::unique_ptr<LidSensor> lidSensor;
    std::vector<std::unique_ptr<LidNotices>> lidNotices;
    std::unique_ptr<SystemSleep> systemSleep;
    std::unique_ptr<PowerSupplies> powerSupplies;
    std::unique_ptr<CPUTemperatureReader> temperatureReader;
    std::unique_ptr<PowerAssertions> powerAssertions;
    std::shared_ptr<const TcpConnectionTable> tcpConnections;
    std::shared_ptr<ProcessExitSource> processExitSource;
    // Under the effectors.
    std::shared_ptr<InhibitorLocks> inhibitorLocks;
    std::shared_ptr<SessionLocker> sessionLocker;
    std::shared_ptr<Displays> displays;
    std::shared_ptr<SoundOutput> soundOutput;
    std::shared_ptr<SoundFileEncoder> soundFileEncoder;
    std::shared_ptr<BackgroundWork> backgroundWork;
    ProgramFinder findProgram;
    // Under the helper client.
    std::shared_ptr<HelperConnector> helperConnector;

    // The servers, built and started at the end of start-up; absent ones are not run.
    std::function<Server(DaemonOperations&, StatusBroadcaster&)> makeAppServer;
    // The command socket's server is given the support folder the daemon checked and holds.
    std::function<Server(DaemonOperations&, const PrivateFolder&)> makeCLIServer;

    // The idle sweep's period in seconds (the monitor's own when absent); the road tests of the
    // whole program shorten it.
    std::optional<double> idleSweepSeconds;
    // The reconcile's period in seconds (Daemon::reconcileInterval when absent, and at most that),
    // shortened the same way.
    std::optional<double> reconcileSeconds;

    // The running program's executable, watched for replacement; absent: never replaced.
    std::optional<std::string> executablePath;
    // Ends the process (the replaced-executable relaunch).
    std::function<void(int status)> exitProcess;

    std::string sessionsDirectory() const { return home + "/.claude/sessions"; }

    // The machine's: the system clock, the support folder, /proc and /sys, logind on the system
    // bus, the helper's socket and the app service on the daemon's socket, all on the loop that
    // runs io and its scheduler (both must outlive the coordinator); the command socket in the
    // support folder.
    static DaemonEnvironment real(asio::io_context& io, Scheduler& scheduler);
};

}  // namespace velantrix
