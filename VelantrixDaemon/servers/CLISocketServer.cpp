#include "VelantrixDaemon/servers/CLISocketServer.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/local/stream_protocol.hpp>

#include "VelantrixDaemon/servers/CLISocketConnection.hpp"
#include "platform/LocalSocket.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

// Accept's errors are told by their number in asio's own system category (not the standard
// library's), with no call through the category: that must work while the process has no
// descriptor to spare (the sanitizers' checks of such a call need one).
bool is(const std::error_code& error, std::errc code) {
    return &error.category() == &asio::error::get_system_category() &&
           error.value() == static_cast<int>(code);
}

// Failures that last until descriptors or memory are freed: trying again at once would spin.
bool isResourceShortage(const std::error_code& error) {
    return is(error, std::errc::too_many_files_open) ||
           is(error, std::errc::too_many_files_open_in_system) ||
           is(error, std::errc::no_buffer_space) || is(error, std::errc::not_enough_memory);
}

}  // namespace

// The accepting side; connections and timers refer to it weakly, so the server may go first.
class CLISocketServer::Listener final : public std::enable_shared_from_this<Listener> {
  public:
    Listener(asio::io_context& io, Scheduler& scheduler, const Logger& log,
             std::shared_ptr<CLIRequestHandler> handler, int fd)
        : acceptor_(io, asio::local::stream_protocol(), fd),
          scheduler_(scheduler),
          log_(log),
          handler_(std::move(handler)),
          retry_(scheduler) {}

    void acceptNext() {
        acceptor_.async_accept(
            [weak = weak_from_this()](const std::error_code& error,
                                      asio::local::stream_protocol::socket socket) {
                if (auto self = weak.lock())
                    self->accepted(error, std::move(socket));
            });
    }

    void close() {
        retry_.cancel();
        std::error_code ignored;
        acceptor_.close(ignored);
    }

  private:
    void accepted(const std::error_code& error, asio::local::stream_protocol::socket socket) {
        if (is(error, std::errc::operation_canceled) || !acceptor_.is_open())
            return;
        if (!error) {
            backOff_ = 0;
            std::make_shared<CLISocketConnection>(std::move(socket), scheduler_, handler_)->start();
            return acceptNext();
        }
        if (!isResourceShortage(error))
            return acceptNext();
        if (backOff_ == 0)
            log_.error("accept() failed: " + systemErrorText(error.value()) + " — backing off");
        backOff_ = backOff_ == 0 ? firstAcceptBackOffSeconds
                                 : std::min(backOff_ * 2, longestAcceptBackOffSeconds);
        retry_.after(backOff_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->retry_.markFired();
                self->acceptNext();
            }
        });
    }

    asio::local::stream_protocol::acceptor acceptor_;
    Scheduler& scheduler_;
    Logger log_;
    std::shared_ptr<CLIRequestHandler> handler_;
    ScopedTimer retry_;
    double backOff_ = 0;
};

CLISocketServer::CLISocketServer(asio::io_context& io, Scheduler& scheduler, const Clock& clock,
                                 DaemonOperations& daemon, std::string socketPath)
    : io_(io),
      scheduler_(scheduler),
      path_(std::move(socketPath)),
      log_(std::string(VelantrixConstants::daemonIdentifier), "CLISocket"),
      handler_(std::make_shared<CLIRequestHandler>(daemon, clock)) {}

CLISocketServer::~CLISocketServer() {
    if (listener_)
        listener_->close();
}

void CLISocketServer::start() {
    if (listener_)
        return;
    if (path_.size() > LocalStreamSocket::maxPathBytes) {
        log_.error("Socket path too long for sockaddr_un (" + std::to_string(path_.size() + 1) +
                   " bytes) — CLI socket disabled");
        return;
    }
    const LocalListenResult result = listenOnOwnerOnlyPath(path_, listenBacklog);
    if (result.fd < 0) {
        log_.error(result.failedCall + "() failed: " + systemErrorText(result.error));
        return;
    }
    listener_ = std::make_shared<Listener>(io_, scheduler_, log_, handler_, result.fd);
    listener_->acceptNext();
    log_.info("CLI socket listening at " + path_);
}

bool CLISocketServer::isListening() const {
    return listener_ != nullptr;
}

}  // namespace velantrix
