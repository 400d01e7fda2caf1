#include "platform/ipc/IpcListener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/Paths.hpp"

namespace velantrix {

using asio::local::stream_protocol;

IpcListener::IpcListener(asio::io_context& io, IpcConnection::Options options)
    : io_(io),
      acceptor_(io),
      retry_(io),
      options_(std::move(options)),
      log_(options_.logSubsystem, "IPC") {}

std::shared_ptr<IpcListener> IpcListener::bind(asio::io_context& io, const std::string& path,
                                               unsigned mode, IpcConnection::Options options) {
    auto listener = std::shared_ptr<IpcListener>(new IpcListener(io, std::move(options)));
    listener->path_ = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(path + " exists and is not a socket");
        stream_protocol::socket probe(io);
        asio::error_code error;
        probe.connect(stream_protocol::endpoint(path), error);
        if (!error)
            throw std::runtime_error("another process is listening on " + path);
        ::unlink(path.c_str());
    }
    stream_protocol::endpoint endpoint(path);
    listener->acceptor_.open(endpoint.protocol());
    listener->acceptor_.bind(endpoint);
    if (::chmod(path.c_str(), mode) != 0)
        throw std::system_error(errno, std::generic_category(), "chmod " + path);
    listener->acceptor_.listen(SOMAXCONN);
    return listener;
}

std::shared_ptr<IpcListener> IpcListener::adopt(asio::io_context& io, int listeningFd,
                                                IpcConnection::Options options) {
    auto listener = std::shared_ptr<IpcListener>(new IpcListener(io, std::move(options)));
    listener->acceptor_.assign(stream_protocol(), listeningFd);
    listener->path_ = listener->acceptor_.local_endpoint().path();
    return listener;
}

void IpcListener::setAcceptCheck(AcceptCheck check) {
    check_ = std::move(check);
}

void IpcListener::resume() {
    stopped_ = false;
    acceptNext();
}

void IpcListener::stop() {
    stopped_ = true;
    asio::error_code ignored;
    acceptor_.cancel(ignored);
    retry_.cancel();
}

void IpcListener::acceptNext() {
    acceptor_.async_accept(
        [self = shared_from_this()](const asio::error_code& error, stream_protocol::socket socket) {
            if (self->stopped_)
                return;
            if (error) {
                if (error == asio::error::operation_aborted)
                    return;
                self->log_.error("accept failed: " + error.message());
            } else {
                try {
                    self->admit(std::move(socket));
                } catch (const std::exception& e) {
                    self->log_.error(std::string("accept failed: ") + e.what());
                }
            }
            self->acceptNext();
        });
}

void IpcListener::admit(stream_protocol::socket socket) {
    PeerProcess peer = PeerProcess::ofSocket(socket.native_handle());
    auto connection = IpcConnection::accepted(io_, std::move(socket), std::move(peer), options_);
    bool admitted = false;
    try {
        admitted = check_ && check_(connection);
    } catch (const std::exception& e) {
        log_.error(std::string("accept check failed: ") + e.what());
    }
    if (admitted)
        connection->resume();
    else
        connection->invalidate();
}

std::optional<int> inheritedListeningSocket() {
    auto pid = environmentVariable("LISTEN_PID");
    auto fds = environmentVariable("LISTEN_FDS");
    if (!pid || !fds)
        return std::nullopt;
    if (std::atol(pid->c_str()) != static_cast<long>(::getpid()) || std::atoi(fds->c_str()) < 1)
        return std::nullopt;
    constexpr int kFirstFd = 3;  // SD_LISTEN_FDS_START
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(kFirstFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return std::nullopt;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return kFirstFd;
}

}  // namespace velantrix
