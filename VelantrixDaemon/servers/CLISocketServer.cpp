/*
 * Owns the command socket. start checks that the path fits, refuses when another daemon already
 * answers there, and binds an owner-only listening socket whose descriptor goes to a Listener. The
 * Listener waits for readiness and accepts without blocking. It wraps each connection in a
 * CLISocketConnection that shares one handler and one byte budget, then re-arms its wait. Accept
 * failures caused by resource shortage back off on a doubling timer instead of retrying at once.
 * Connections and timers hold the Listener weakly, so destroying the server closes the acceptor
 * and leaves pending callbacks with nothing to act on.
 */
#include "VelantrixDaemon/servers/CLISocketServer.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/local/stream_protocol.hpp>

#include "VelantrixDaemon/servers/CLISocketConnection.hpp"
#include "platform/IntervalLog.hpp"
#include "platform/LocalSocket.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

// Failures that last until descriptors or memory are freed: trying again at once would spin.
bool isResourceShortage(int error) {
    // EMFILE and ENFILE are descriptor limits, ENOBUFS and ENOMEM memory limits; any other errno
    // counts as passing.
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// The accepting side; connections and timers refer to it weakly, so the server may go first.
class CLISocketServer::Listener final : public std::enable_shared_from_this<Listener> {
  public:
    // The acceptor adopts fd, which is already bound and listening, and owns it from here on.
    Listener(asio::io_context& io, Scheduler& scheduler, const Logger& log,
             std::shared_ptr<CLIRequestHandler> handler, std::shared_ptr<ByteBudget> budget, int fd)
        : acceptor_(io, asio::local::stream_protocol(), fd),
          scheduler_(scheduler),
          log_(log),
          handler_(std::move(handler)),
          budget_(std::move(budget)),
          retry_(scheduler) {
        // Taking a connection must never block the loop, whatever happened since the readiness.
        std::error_code ignored;
        acceptor_.non_blocking(true, ignored);
    }

    // Waits until a connection is waiting, then takes it.
    void acceptNext() {
        // Only readiness is awaited. The accept itself happens in ready, through
        // acceptWaitingConnection, so its errno can be classified.
        acceptor_.async_wait(asio::socket_base::wait_read,
                             [weak = weak_from_this()](const std::error_code& error) {
                                 if (auto self = weak.lock())
                                     self->ready(error);
                             });
    }

    // Cancelling the retry timer keeps a pending back-off from re-arming the wait. A wait that is
    // already pending then completes to find the acceptor closed, and ready stops.
    void close() {
        retry_.cancel();
        std::error_code ignored;
        acceptor_.close(ignored);
    }

  private:
    void ready(const std::error_code& error) {
        // A cancelled wait or a closed acceptor ends the accept loop: no further acceptNext is
        // armed.
        if (error == asio::error::operation_aborted || !acceptor_.is_open())
            return;
        const SystemCallResult result = acceptWaitingConnection(acceptor_.native_handle());
        if (result.value >= 0) {
            // Success resets the back-off, so the next shortage starts again at the first delay
            // and is logged again.
            backOff_ = 0;
            const int fd = static_cast<int>(result.value);
            std::error_code failed;
            asio::local::stream_protocol::socket socket(acceptor_.get_executor());
            socket.assign(asio::local::stream_protocol(), fd, failed);
            if (failed)
                closeDescriptor(fd);  // the loop cannot watch it: the client sees its end closed
            else
                std::make_shared<CLISocketConnection>(std::move(socket), scheduler_, handler_,
                                                      budget_,
                                                      [weak = weak_from_this()] {
                                                          // The spent-budget report goes through a weak
                                                          // reference, so a connection that outlives the
                                                          // Listener calls nothing.
                                                          if (auto self = weak.lock())
                                                              self->budgetSpent();
                                                      })
                    ->start();
            // The wait is re-armed after each accepted connection, so connections are taken one
            // per readiness.
            return acceptNext();
        }
        // Nothing waiting after all (the peer gave up), an interrupted call or any other
        // passing failure: wait for the next connection.
        if (!isResourceShortage(result.error))
            return acceptNext();
        // Only the first failure of a run of shortages is logged; later ones just lengthen the
        // wait.
        if (backOff_ == 0)
            log_.error("accept() failed: " + result.errorText() + " — backing off");
        // The delay starts at firstAcceptBackOffSeconds and doubles up to
        // longestAcceptBackOffSeconds. With a first delay of 1 and a longest of 8, the waits would
        // be 1, 2, 4, 8, 8.
        backOff_ = backOff_ == 0 ? firstAcceptBackOffSeconds
                                 : std::min(backOff_ * 2, longestAcceptBackOffSeconds);
        retry_.after(backOff_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->retry_.markFired();
                self->acceptNext();
            }
        });
    }

    void budgetSpent() {
        // budgetLog_ gates the line on monotonic time under one key, so a burst of refused
        // connections does not write a line each.
        if (budgetLog_.admit("budget", scheduler_.monotonicNow()))
            log_.error("command-socket clients hold " + std::to_string(budget_->inUse()) +
                       " buffered bytes, at most " + std::to_string(budget_->limit()) +
                       " are allowed — closing a connection without its answer (further ones " +
                       "are not logged for a minute)");
    }

    asio::local::stream_protocol::acceptor acceptor_;
    Scheduler& scheduler_;
    Logger log_;
    std::shared_ptr<CLIRequestHandler> handler_;
    std::shared_ptr<ByteBudget> budget_;
    IntervalLog budgetLog_{budgetLogIntervalSeconds};
    ScopedTimer retry_;
    // 0 means no back-off is in progress; otherwise it holds the last delay in seconds.
    double backOff_ = 0;
};

// address_ starts as the plain path. path_ stays the text used for the length check and in logs.
CLISocketServer::CLISocketServer(asio::io_context& io, Scheduler& scheduler, const Clock& clock,
                                 DaemonOperations& daemon, std::string socketPath,
                                 std::size_t bufferedLimit)
    : io_(io),
      scheduler_(scheduler),
      path_(std::move(socketPath)),
      address_(path_),
      log_(std::string(VelantrixConstants::daemonIdentifier), "CLISocket"),
      handler_(std::make_shared<CLIRequestHandler>(daemon, clock)),
      budget_(std::make_shared<ByteBudget>(bufferedLimit)) {}

// The folder form replaces address_ with the folder's socket address for probing and binding,
// while path_ keeps the folder's path for the name.
CLISocketServer::CLISocketServer(asio::io_context& io, Scheduler& scheduler, const Clock& clock,
                                 DaemonOperations& daemon, const PrivateFolder& folder,
                                 std::string_view name, std::size_t bufferedLimit)
    : CLISocketServer(io, scheduler, clock, daemon, folder.pathOf(name), bufferedLimit) {
    folder_ = folder;
    address_ = folder.socketAddress(name);
}

// Only accepting stops here. Started connections hold their own handler and budget and finish on
// their own.
CLISocketServer::~CLISocketServer() {
    if (listener_)
        listener_->close();
}

CLISocketServer::StartOutcome CLISocketServer::start() {
    // A second start does nothing and reports listening again.
    if (listener_)
        return StartOutcome::listening;
    // The length is checked before any probe, so a path that cannot fit sockaddr_un is never
    // connected to or bound.
    if (path_.size() > LocalStreamSocket::maxPathBytes) {
        log_.error("Socket path too long for sockaddr_un (" + std::to_string(path_.size() + 1) +
                   " bytes) — CLI socket disabled");
        return StartOutcome::failed;
    }
    // Only a socket nobody listens on any more is removed: taking over a running daemon's path
    // would leave that one unreachable, still holding its assertions and the block.
    if (anotherServerListens(address_)) {
        log_.error("Another Velantrix daemon already answers at " + path_ +
                   " — its socket is left alone");
        return StartOutcome::anotherServerListens;
    }
    // On failure the result carries the failing call's name and errno, and the server stays not
    // listening.
    const LocalListenResult result = listenOnOwnerOnlyPath(address_, listenBacklog);
    if (result.fd < 0) {
        log_.error(result.failedCall + "() failed: " + systemErrorText(result.error));
        return StartOutcome::failed;
    }
    // listener_ is set only after a successful listen, which is exactly what isListening reports.
    listener_ = std::make_shared<Listener>(io_, scheduler_, log_, handler_, budget_, result.fd);
    listener_->acceptNext();
    log_.info("CLI socket listening at " + path_);
    return StartOutcome::listening;
}

bool CLISocketServer::anotherServerListens(const std::string& path) {
    return localSocketListening(path);
}

bool CLISocketServer::isListening() const {
    return listener_ != nullptr;
}

}  // namespace velantrix
