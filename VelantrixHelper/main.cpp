// VelantrixHelper: the privileged service that holds the system sleep block for the daemon.
#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "VelantrixHelper/HelperProgram.hpp"
#include "platform/Logger.hpp"
#include "platform/MainLoop.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "platform/ipc/IpcListener.hpp"
#include "platform/linux/ProcCodeIdentitySource.hpp"
#include "shared/model/VelantrixConstants.hpp"

using namespace velantrix;

int main() {
    // Writes to peers that went away must fail, not end the process (the layer also sends with
    // MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    // Log lines go to the journal, and to standard error too when a person watches it.
    Logger::setSink(std::make_shared<SyslogAndTerminalSink>());
    asio::io_context io;

    HelperProgram::Options options;
    options.makeBlocker = [] { return SleepBlocker::makeLogind(); };
    options.identities = std::make_shared<ProcCodeIdentitySource>();
    options.endpoint = ipcEndpoint(VelantrixConstants::helperMachServiceName);
    options.inheritedSocket = inheritedListeningSocket();
    // Worker threads may be running: leave without destructors.
    options.exit = [](int status) { exitProcessNow(status); };

    HelperProgram program(io, options);
    try {
        program.start();
    } catch (const std::exception& e) {
        Logger(std::string(VelantrixConstants::helperIdentifier), "Boot")
            .error(std::string("cannot listen on ") + options.endpoint.path + ": " + e.what());
        exitProcessNow(1);
    }

    // SIGTERM is handled on the main thread, through the main loop.
    asio::signal_set terminate(io, SIGTERM);
    terminate.async_wait([&](const asio::error_code& error, int) {
        if (!error)
            program.terminate();
    });
    // Handlers of the IPC layer contain their own failures; anything that still escapes is
    // logged and the loop goes on, so no single request can take every client's block down.
    runMainLoop(io, Logger(std::string(VelantrixConstants::helperIdentifier), "Boot"));
    return 0;
}
