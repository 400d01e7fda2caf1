#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "platform/Logger.hpp"
#include "platform/ipc/IpcConnection.hpp"

namespace velantrix {

// Accepts connections on a Unix stream socket. For each one it reads the peer's credentials and
// asks the accept check, before a single byte from the peer is read: the check configures the
// connection (exported object, handlers) and returns true to admit it, which resumes it and tells
// the client it was admitted; false closes the socket unread.
class IpcListener final : public std::enable_shared_from_this<IpcListener> {
  public:
    using AcceptCheck = std::function<bool(const std::shared_ptr<IpcConnection>& connection)>;

    // Listens on a path of its own: a stale socket file left there is replaced; a path where
    // another listener still answers is an error.
    static std::shared_ptr<IpcListener> bind(asio::io_context& io, const std::string& path,
                                             unsigned mode, IpcConnection::Options options = {});
    // Listens on a socket that is already bound and listening (handed over by systemd).
    static std::shared_ptr<IpcListener> adopt(asio::io_context& io, int listeningFd,
                                              IpcConnection::Options options = {});

    void setAcceptCheck(AcceptCheck check);
    // Starts accepting.
    void resume();
    // Stops accepting; connections already admitted go on.
    void stop();
    const std::string& path() const { return path_; }

  private:
    IpcListener(asio::io_context& io, IpcConnection::Options options);
    void acceptNext();
    void admit(asio::local::stream_protocol::socket socket);

    asio::io_context& io_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer retry_;
    IpcConnection::Options options_;
    std::string path_;
    AcceptCheck check_;
    Logger log_;
    bool stopped_ = false;
};

// The listening socket systemd passed to this process (socket activation), if any.
std::optional<int> inheritedListeningSocket();

}  // namespace velantrix
