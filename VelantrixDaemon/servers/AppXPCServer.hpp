#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "VelantrixDaemon/daemon/DaemonOperations.hpp"
#include "VelantrixDaemon/servers/StatusBroadcaster.hpp"
#include "platform/CodeIdentity.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "platform/ipc/IpcListener.hpp"

namespace velantrix {

struct AppServiceContext;

// The daemon's service for the desktop app, on "morvane.velantrix.daemon": admits a peer only
// when the caller check trusts it, serves it the daemon protocol by handing each request to the
// coordinator on the main loop, and lets it subscribe to status pushes through the broadcaster.
// A subscriber that lets more than outboundLimitBytes of pushes pile up unread is dropped.
class AppXPCServer {
  public:
    static constexpr std::size_t kOutboundLimitBytes = 4u << 20;

    // Left empty, the machine's: the daemon's endpoint (VELANTRIX_DAEMON_SOCKET, else
    // $XDG_RUNTIME_DIR/morvane.velantrix.daemon.sock, else the support folder; mode 0600) and
    // identities read from /proc.
    struct Options {
        IpcEndpoint endpoint;
        std::shared_ptr<const CodeIdentitySource> identities;
        std::size_t outboundLimitBytes = kOutboundLimitBytes;
    };

    // The coordinator and the broadcaster must outlive the server and the io_context's handlers.
    AppXPCServer(asio::io_context& io, Scheduler& scheduler, DaemonOperations& daemon,
                 StatusBroadcaster& broadcaster, Options options);
    ~AppXPCServer();
    AppXPCServer(const AppXPCServer&) = delete;
    AppXPCServer& operator=(const AppXPCServer&) = delete;

    // Takes the socket (0600, replacing a stale one) and starts admitting peers. Throws when the
    // socket cannot be had, for instance because another daemon of this user listens on it.
    void start();
    // The socket path, once started.
    const std::string& socketPath() const;

  private:
    Logger log_;
    asio::io_context& io_;
    Options options_;
    std::shared_ptr<AppServiceContext> context_;
    std::shared_ptr<IpcListener> listener_;
};

}  // namespace velantrix
