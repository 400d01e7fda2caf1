#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "VelantrixDaemon/daemon/DaemonOperations.hpp"
#include "VelantrixDaemon/servers/CLIRequestHandler.hpp"
#include "platform/ByteBudget.hpp"
#include "platform/Clock.hpp"
#include "platform/Logger.hpp"
#include "platform/PrivateFolder.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// The daemon's end of the command socket (cli.sock), which the velantrix tool talks to. Serves
// every connection asynchronously on the main loop (see CLISocketConnection); each request
// reaches the coordinator in a task of its own there. The socket file is the owner's alone
// (mode 0600), which is the whole access control. There is no stop: the server lives as long
// as the daemon, and a failed start leaves the daemon running without a command socket.
class CLISocketServer {
  public:
    static constexpr int listenBacklog = 16;
    // When accept runs out of descriptors (or kernel memory) it waits before trying again,
    // doubling the wait from the first to the longest while the failures go on.
    static constexpr double firstAcceptBackOffSeconds = 0.1;
    static constexpr double longestAcceptBackOffSeconds = 2;
    // What all connections together may buffer: requests as they arrive and answers not yet
    // taken. The largest status (128 assertions, every text at its bound) is about 2.3 MiB.
    static constexpr std::size_t bufferedBytesLimit = 16u << 20;
    // A connection refused for the budget is logged once a minute.
    static constexpr double budgetLogIntervalSeconds = 60;

    // The socket at socketPath.
    CLISocketServer(asio::io_context& io, Scheduler& scheduler, const Clock& clock,
                    DaemonOperations& daemon, std::string socketPath,
                    std::size_t bufferedLimit = bufferedBytesLimit);
    // The socket of that name in a folder that was checked and is held: the path (folder's path
    // and name) is what the log shows and what the length limit applies to, while every call on
    // the socket file (the look for another daemon, the removal of an old file, the bind and the
    // change of its mode) reaches it through the held folder, so that nothing put in the
    // folder's place at its path since the check is ever used.
    CLISocketServer(asio::io_context& io, Scheduler& scheduler, const Clock& clock,
                    DaemonOperations& daemon, const PrivateFolder& folder, std::string_view name,
                    std::size_t bufferedLimit = bufferedBytesLimit);
    ~CLISocketServer();
    CLISocketServer(const CLISocketServer&) = delete;
    CLISocketServer& operator=(const CLISocketServer&) = delete;

    enum class StartOutcome { listening, failed, anotherServerListens };

    // Creates, binds and starts the listening socket; each failure is logged and leaves the
    // server without a socket. A socket file left by an earlier daemon is replaced; one that
    // another daemon still listens on is left alone (anotherServerListens). Call once, on the
    // main loop.
    StartOutcome start();
    bool isListening() const;
    // Whether another daemon answers on the command socket at path already.
    static bool anotherServerListens(const std::string& path);
    // The bytes the connections hold now beyond their own, out of the limit.
    std::size_t bufferedBytes() const { return budget_->inUse(); }

  private:
    class Listener;

    asio::io_context& io_;
    Scheduler& scheduler_;
    std::string path_;
    // What the calls on the socket file go through: the path, or the same file reached through
    // the held folder, which stays open as long as the server.
    std::optional<PrivateFolder> folder_;
    std::string address_;
    Logger log_;
    std::shared_ptr<CLIRequestHandler> handler_;
    std::shared_ptr<ByteBudget> budget_;
    std::shared_ptr<Listener> listener_;
};

}  // namespace velantrix
