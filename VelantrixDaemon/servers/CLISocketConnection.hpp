#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/local/stream_protocol.hpp>

#include "VelantrixDaemon/servers/CLIRequestHandler.hpp"
#include "platform/ByteBudget.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// One accepted command-socket connection: reads one framed request, hands it to the handler in
// a task of its own on the main loop, writes the framed response and closes. Everything is
// asynchronous on the main loop, so a connection costs no thread however slowly its peer moves.
// The whole request must arrive within ioTimeoutSeconds, and the whole response must be taken
// within as long again; the coordinator's work in between has no time limit. A request is at
// most CLIFraming::maxRequestBodyLength bytes. The bytes of the request as they arrive and of the
// answer until it is taken are drawn from the budget that all connections of the server share,
// beyond the first ownBytes, which every connection has of its own (an ordinary request and its
// answer need less); a connection that finds the budget spent is closed (and budgetSpent
// called). A malformed frame or
// request, a peer that goes away or runs out of time ends the connection without an answer and
// without a log.
class CLISocketConnection final : public std::enable_shared_from_this<CLISocketConnection> {
  public:
    using Socket = asio::local::stream_protocol::socket;

    static constexpr double ioTimeoutSeconds = 5;
    static constexpr std::size_t ownBytes = 1024;

    CLISocketConnection(Socket socket, Scheduler& scheduler,
                        std::shared_ptr<CLIRequestHandler> handler,
                        std::shared_ptr<ByteBudget> budget = nullptr,
                        std::function<void()> budgetSpent = nullptr);
    CLISocketConnection(const CLISocketConnection&) = delete;
    CLISocketConnection& operator=(const CLISocketConnection&) = delete;

    void start();

  private:
    void readHeader();
    void readBody();
    void takeArrivedBytes();
    void dispatch();
    void reply(const CLIResponse& response);
    void startDeadline();
    void refuseForBudget();
    void close();

    Socket socket_;
    Scheduler& scheduler_;
    std::shared_ptr<CLIRequestHandler> handler_;
    std::function<void()> budgetSpent_;
    BudgetShare buffered_;
    ScopedTimer deadline_;
    std::array<char, 4> header_{};
    std::uint32_t length_ = 0;
    std::string body_;
    std::string out_;
};

}  // namespace velantrix
