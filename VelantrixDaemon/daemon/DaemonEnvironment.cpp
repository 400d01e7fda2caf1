/*
 * Builds the daemon's real environment by choosing the folders and putting the Linux, logind and
 * UPower implementation behind each platform interface of a DaemonEnvironment. One
 * SystemBusConnection is created and shared by every bus-backed piece (lid notices, system sleep,
 * power assertions, inhibitor locks, session locker). The two server factories capture io and
 * scheduler by reference, so both must outlive any later call to them. The CLI factory can end the
 * process outright when another server already listens on the command socket.
 */
#include "VelantrixDaemon/daemon/DaemonEnvironment.hpp"

#include <asio.hpp>

#include "VelantrixDaemon/monitors/SensorTemperatureReader.hpp"
#include "VelantrixDaemon/servers/AppXPCServer.hpp"
#include "VelantrixDaemon/servers/CLISocketServer.hpp"
#include "VelantrixDaemon/servers/IpcHelperConnector.hpp"
#include "platform/Paths.hpp"
#include "platform/PrivateFolder.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/bus/LogindInhibitorLocks.hpp"
#include "platform/bus/LogindLidNotices.hpp"
#include "platform/bus/LogindPowerAssertions.hpp"
#include "platform/bus/LogindSessionLocker.hpp"
#include "platform/bus/LogindSystemSleep.hpp"
#include "platform/bus/SystemBusConnection.hpp"
#include "platform/bus/UPowerLidNotices.hpp"
#include "platform/linux/CommandSoundOutput.hpp"
#include "platform/linux/DrmDisplays.hpp"
#include "platform/linux/LibsndfileEncoder.hpp"
#include "platform/linux/LinuxLidSensor.hpp"
#include "platform/linux/LinuxPowerSupplies.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/LinuxTemperatureSensors.hpp"
#include "platform/linux/PidfdExitSource.hpp"
#include "platform/linux/SockDiagConnectionTable.hpp"
#include "platform/linux/SpawnCommandRunner.hpp"
#include "shared/model/ExecutableStaleness.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

namespace {

// Sockets aside, the runtime folder holds the rendered chimes: $XDG_RUNTIME_DIR/velantrix, else
// (unset, or not the user's own) a folder beside the support files.
std::string runtimeFolderBeside(const std::string& supportFolder) {
    // A refusal is only logged; the folder then still comes from path when one is given, and from
    // the support folder otherwise.
    const RuntimeDirectory runtime = userRuntimeDirectory();
    if (runtime.refused)
        Logger(std::string(VelantrixConstants::daemonIdentifier), "Boot")
            .error(std::string("Refusing XDG_RUNTIME_DIR ") + runtime.refused->what() +
                   " — the app socket and chimes go to the data folder");
    if (runtime.path)
        return *runtime.path + "/velantrix";
    // For a support folder "/data/velantrix" this gives "/data/velantrix/run".
    return supportFolder + "/run";
}

}  // namespace

DaemonEnvironment DaemonEnvironment::real(asio::io_context& io, Scheduler& scheduler) {
    // The program lookup outlives everything that keeps a reference to it.
    static const ProgramFinder programs = [](std::string_view name) {
        return velantrix::findProgram(name);
    };

    DaemonEnvironment env;
    env.clock = &systemClock();
    env.scheduler = &scheduler;
    env.supportFolder = VelantrixConstants::appSupportDirectory();
    env.runtimeFolder = runtimeFolderBeside(env.supportFolder);
    env.home = homeDirectory();
    env.processTable = std::make_shared<LinuxProcessTable>();
    // Kept as the concrete shared pointer so that *runner can be handed to the displays and sound
    // output below, which then run commands through the same runner as commandRunner.
    auto runner = std::make_shared<SpawnCommandRunner>();
    env.commandRunner = runner;

    // One connection to the system bus, on a thread of its own, for everything the daemon asks
    // of logind and UPower: the main loop never waits for the bus.
    const auto bus = std::make_shared<SystemBusConnection>();
    // The lid sensor is the only lid piece built without the bus.
    env.lidSensor = std::make_unique<LinuxLidSensor>();
    // Both logind and UPower notices are registered, each as its own entry in lidNotices.
    env.lidNotices.push_back(LogindLidNotices::make(bus));
    env.lidNotices.push_back(UPowerLidNotices::make(bus));
    env.systemSleep = std::make_unique<LogindSystemSleep>(bus);
    env.powerSupplies = std::make_unique<LinuxPowerSupplies>();
    env.temperatureReader =
        std::make_unique<SensorTemperatureReader>(std::make_unique<LinuxTemperatureSensors>());
    env.powerAssertions = std::make_unique<LogindPowerAssertions>(bus);
    env.tcpConnections = std::make_shared<SockDiagConnectionTable>();
    env.processExitSource = std::make_shared<PidfdExitSource>(
        Logger(std::string(VelantrixConstants::daemonIdentifier), "ProcessWatcher"));

    env.inhibitorLocks = std::make_shared<LogindInhibitorLocks>(bus);
    // The session locker is bound to the real user id of this process.
    env.sessionLocker = std::make_shared<LogindSessionLocker>(bus, realUserId());
    env.displays = std::make_shared<DrmDisplays>(*runner, programs);
    env.soundOutput = std::make_shared<CommandSoundOutput>(*runner, programs);
    env.soundFileEncoder = std::make_shared<LibsndfileEncoder>(
        Logger(std::string(VelantrixConstants::daemonIdentifier), "Chime"));
    env.backgroundWork = std::make_shared<ThreadBackgroundWork>();
    env.findProgram = programs;
    // Uses env.backgroundWork, so that member must be set before this line.
    env.helperConnector = std::make_shared<IpcHelperConnector>(io, env.backgroundWork);

    // Each call builds a new server and starts it before handing it back as an untyped shared
    // pointer that the coordinator keeps alive.
    env.makeAppServer = [&io, &scheduler](DaemonOperations& daemon,
                                          StatusBroadcaster& broadcaster) -> Server {
        auto server = std::make_shared<AppXPCServer>(io, scheduler, daemon, broadcaster,
                                                     AppXPCServer::Options{});
        server->start();
        return server;
    };

    env.makeCLIServer = [&io, &scheduler](DaemonOperations& daemon,
                                          const PrivateFolder& support) -> Server {
        auto server =
            std::make_shared<CLISocketServer>(io, scheduler, systemClock(), daemon, support,
                                              std::string(VelantrixConstants::cliSocketFileName));
        // Only a daemon that takes no lock (of an older version) can still listen there: this
        // one gives way, as main() does to one holding the lock.
        if (server->start() == CLISocketServer::StartOutcome::anotherServerListens)
            exitProcessNow(VelantrixConstants::anotherDaemonRunsExitStatus);
        return server;
    };

    // The current path is recorded so that a later replacement of the file can be detected.
    env.executablePath = ExecutableStaleness::currentExecutablePath();
    // Wraps exitProcessNow so that tests can put their own exit in its place.
    env.exitProcess = [](int status) { exitProcessNow(status); };
    return env;
}

}  // namespace velantrix
