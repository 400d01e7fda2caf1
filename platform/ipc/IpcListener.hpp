#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcEndpoint.hpp"

namespace velantrix {

// Accepts connections on a Unix stream socket. For each one it reads the peer's credentials and
// asks the checks, before a single byte from the peer is read: the peer check (when set) runs
// away from the main loop and may take its time up to a deadline; the accept check then
// configures the connection (exported object, handlers) and returns true to admit it, which
// resumes it and tells the client it was admitted; false closes the socket unread.
//
// Limits (IpcOptions): at most maxConnections connections at once, maxConnectionsPerUid of one
// peer uid and maxConnectionsPerPid of one peer process, counted from accept until the
// connection has ended and its peer check has returned; more are closed at accept, logged once
// per uid per minute. With maxQueuedBytesTotal, what waits to be sent to all peers together is
// bounded as well. A failed accept is retried after a
// back-off that doubles up to its maximum, and the process handle on each peer is closed once
// the checks are done.
//
// The listener is its owner's alone: nothing it leaves pending on the loop keeps it, so the
// owner's release ends it (as stop() would, and then for good), and it must end before the
// io_context it serves.
class IpcListener final : public std::enable_shared_from_this<IpcListener> {
  public:
    using AcceptCheck = std::function<bool(const std::shared_ptr<IpcConnection>& connection)>;
    // Judges the peer; may block (it reads the peer's files) and must be safe to run on any
    // thread.
    using PeerCheck = std::function<bool(const PeerProcess& peer)>;

    // Listens on a path of its own: a stale socket file left there is replaced; a path where
    // another listener still answers is an error. The socket is created with the given mode
    // (under a umask that lets nothing more through), never widened afterwards.
    static std::shared_ptr<IpcListener> bind(asio::io_context& io, const std::string& path,
                                             unsigned mode, IpcConnection::Options options = {});
    // The same at an endpoint, whose group (when named) owns the socket from its creation on;
    // throws when that group does not exist or cannot be given.
    static std::shared_ptr<IpcListener> bind(asio::io_context& io, const IpcEndpoint& endpoint,
                                             IpcConnection::Options options = {});
    // Listens on a socket that is already bound and listening (handed over by systemd).
    static std::shared_ptr<IpcListener> adopt(asio::io_context& io, int listeningFd,
                                              IpcConnection::Options options = {});

    ~IpcListener();

    void setAcceptCheck(AcceptCheck check);
    // Runs check on a thread of its own for each new peer, before the accept check; a peer it
    // refuses, or does not clear within options.peerCheckDeadlineSeconds, is closed unread. The
    // connection is let go of on the main loop, never on that thread. When the listener ends it
    // waits for checks still running up to the deadline and a second more; one that outlasts
    // that keeps its connection, unserved, until the process ends.
    void setPeerCheck(PeerCheck check);
    // Starts accepting.
    void resume();
    // Stops accepting; connections already admitted go on.
    void stop();
    const std::string& path() const { return path_; }

  private:
    struct Counts;
    struct Slot;
    struct CheckThreads;

    IpcListener(asio::io_context& io, IpcConnection::Options options);
    static std::shared_ptr<IpcListener> bindAs(asio::io_context& io, const std::string& path,
                                               unsigned mode, std::optional<unsigned> group,
                                               IpcConnection::Options options);
    Scheduler& scheduler();
    void acceptNext();
    void acceptFailed(const asio::error_code& error);
    void accepted(asio::local::stream_protocol::socket socket);
    std::shared_ptr<Slot> takeSlot(std::uint32_t uid, std::int32_t pid);
    void checkPeer(const std::shared_ptr<IpcConnection>& connection, std::shared_ptr<Slot> slot);
    void finishAdmission(const std::shared_ptr<IpcConnection>& connection, bool cleared);

    asio::io_context& io_;
    asio::local::stream_protocol::acceptor acceptor_;
    IpcConnection::Options options_;
    std::unique_ptr<Scheduler> ownScheduler_;
    std::shared_ptr<Counts> counts_;
    std::shared_ptr<CheckThreads> checkThreads_;
    std::string path_;
    AcceptCheck check_;
    PeerCheck peerCheck_;
    Logger log_;
    bool stopped_ = false;
    double retryDelay_ = 0;  // 0 while accepting works
    Scheduler::TimerId retryTimer_ = 0;
};

// The listening socket systemd passed to this process (socket activation), if any.
std::optional<int> inheritedListeningSocket();

}  // namespace velantrix
