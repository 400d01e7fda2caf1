// The daemon's helper client in a process of its own, for tests against the real helper: copied
// under the daemon's name, it passes the helper's caller check.
//
//   velantrix_helper_client_probe
//       connects where the daemon would (VELANTRIX_HELPER_SOCKET, else the helper's own path) and
//       reads commands from standard input, one a line, until it ends:
//         "block" / "unblock"  asks the helper for that state and, once the call has its outcome,
//                              prints "done connected=<0|1> failed=<0|1>";
//         "state"              prints "state connected=<0|1> failed=<0|1> pending=<0|1>".
//       The client's log lines go to standard error.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "VelantrixDaemon/servers/HelperClient.hpp"
#include "VelantrixDaemon/servers/IpcHelperConnector.hpp"
#include "platform/AsioScheduler.hpp"

using namespace velantrix;

namespace {

class StandardErrorSink final : public LogSink {
  public:
    void write(const std::string&, const std::string& category, LogLevel,
               const std::string& message) override {
        std::cerr << category << ": " << message << std::endl;
    }
};

std::string flags(const HelperClient& client) {
    return std::string("connected=") + (client.isConnected() ? "1" : "0") +
           " failed=" + (client.lastApplyFailed() ? "1" : "0");
}

}  // namespace

int main(int argc, char**) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 1) {
        std::cerr << "usage: velantrix_helper_client_probe" << std::endl;
        return 2;
    }
    Logger::setSink(std::make_shared<StandardErrorSink>());
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    AsioScheduler scheduler(io);
    // A refusal's look-up in the group database may hold this loop: nothing else waits on it.
    HelperClient client(
        scheduler, std::make_shared<IpcHelperConnector>(io, std::shared_ptr<BackgroundWork>()));

    auto handle = [&](const std::string& command) {
        if (command == "block" || command == "unblock") {
            client.setSleepBlocked(command == "block",
                                   [&] { std::cout << "done " << flags(client) << std::endl; });
        } else if (command == "state") {
            std::cout << "state " << flags(client)
                      << " pending=" << (client.isReapplyPending() ? "1" : "0") << std::endl;
        } else {
            std::cout << "unknown " << command << std::endl;
        }
    };
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line))
            asio::post(io, [&handle, line] { handle(line); });
        asio::post(io, [&] {
            work.reset();
            io.stop();
        });
    });
    io.run();
    reader.join();
    return 0;
}
