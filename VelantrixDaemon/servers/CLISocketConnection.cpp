#include "VelantrixDaemon/servers/CLISocketConnection.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "shared/model/CLIFraming.hpp"

namespace velantrix {

CLISocketConnection::CLISocketConnection(Socket socket, Scheduler& scheduler,
                                         std::shared_ptr<CLIRequestHandler> handler)
    : socket_(std::move(socket)),
      scheduler_(scheduler),
      handler_(std::move(handler)),
      deadline_(scheduler) {}

void CLISocketConnection::start() {
    startDeadline();
    readHeader();
}

void CLISocketConnection::startDeadline() {
    deadline_.after(ioTimeoutSeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->deadline_.markFired();
            self->close();
        }
    });
}

void CLISocketConnection::readHeader() {
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                         if (error)
                             return self->close();
                         try {
                             self->length_ = CLIFraming::bodyLength(
                                 std::string_view(self->header_.data(), self->header_.size()));
                         } catch (const std::exception&) {
                             return self->close();
                         }
                         self->readBody();
                     });
}

void CLISocketConnection::readBody() {
    const std::size_t have = body_.size();
    const std::size_t want = CLIFraming::nextChunkSize(have, length_);
    if (want == 0)
        return dispatch();
    body_.resize(have + want);
    asio::async_read(socket_, asio::buffer(body_.data() + have, want),
                     [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                         if (error)
                             return self->close();
                         self->readBody();
                     });
}

void CLISocketConnection::dispatch() {
    deadline_.cancel();
    CLIRequest request;
    try {
        request = CLIRequest::decode(body_);
    } catch (const std::exception&) {
        return close();
    }
    body_ = {};
    scheduler_.post([self = shared_from_this(), request = std::move(request)] {
        self->handler_->handle(request,
                               [self](const CLIResponse& response) { self->reply(response); });
    });
}

void CLISocketConnection::reply(const CLIResponse& response) {
    try {
        out_ = CLIFraming::encode(response);
    } catch (const std::exception&) {
        return close();
    }
    // A peer that left before its answer makes the write fail (sent with MSG_NOSIGNAL, never a
    // signal); the answer is dropped.
    startDeadline();
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](const asio::error_code&, std::size_t) { self->close(); });
}

void CLISocketConnection::close() {
    deadline_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
}

}  // namespace velantrix
