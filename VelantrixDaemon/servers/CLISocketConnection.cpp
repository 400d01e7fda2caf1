#include "VelantrixDaemon/servers/CLISocketConnection.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "shared/model/CLIFraming.hpp"

namespace velantrix {

CLISocketConnection::CLISocketConnection(Socket socket, Scheduler& scheduler,
                                         std::shared_ptr<CLIRequestHandler> handler,
                                         std::shared_ptr<ByteBudget> budget,
                                         std::function<void()> budgetSpent)
    : socket_(std::move(socket)),
      scheduler_(scheduler),
      handler_(std::move(handler)),
      budgetSpent_(std::move(budgetSpent)),
      buffered_(std::move(budget), ownBytes),
      deadline_(scheduler) {}

void CLISocketConnection::start() {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);  // a read after readiness must never hold up the loop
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
                         // No request of this protocol comes near it: refused unread.
                         if (self->length_ > CLIFraming::maxRequestBodyLength)
                             return self->close();
                         self->readBody();
                     });
}

void CLISocketConnection::readBody() {
    if (body_.size() >= length_)
        return dispatch();
    // Room is made only for bytes that have come: a peer that announces a large frame and then
    // sends nothing costs no memory while it waits out its time.
    socket_.async_wait(Socket::wait_read,
                       [self = shared_from_this()](const asio::error_code& error) {
                           if (error)
                               return self->close();
                           self->takeArrivedBytes();
                       });
}

void CLISocketConnection::takeArrivedBytes() {
    asio::error_code error;
    const std::size_t arrived = socket_.available(error);
    if (error)
        return close();
    const std::size_t have = body_.size();
    // At least one byte, so that the end of the stream shows as such.
    const std::size_t want =
        std::min(std::max<std::size_t>(arrived, 1), CLIFraming::nextChunkSize(have, length_));
    if (!buffered_.grow(want))
        return refuseForBudget();
    body_.resize(have + want);
    const std::size_t got = socket_.read_some(asio::buffer(body_.data() + have, want), error);
    body_.resize(have + got);
    buffered_.shrink(want - got);
    if (error && error != asio::error::would_block)
        return close();
    readBody();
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
    buffered_.release();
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
    if (!buffered_.grow(out_.size())) {
        out_ = {};
        return refuseForBudget();
    }
    // A peer that left before its answer makes the write fail (sent with MSG_NOSIGNAL, never a
    // signal); the answer is dropped.
    startDeadline();
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](const asio::error_code&, std::size_t) { self->close(); });
}

void CLISocketConnection::refuseForBudget() {
    if (budgetSpent_)
        budgetSpent_();
    close();
}

void CLISocketConnection::close() {
    deadline_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
    // The bytes count as free at once; the buffers go with the last handler still holding the
    // connection, which the close has cancelled.
    buffered_.release();
}

}  // namespace velantrix
