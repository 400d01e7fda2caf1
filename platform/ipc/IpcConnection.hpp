#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>

#include "platform/ByteBudget.hpp"
#include "platform/IntervalLog.hpp"
#include "platform/Logger.hpp"
#include "platform/PeerProcess.hpp"
#include "shared/model/CLIFraming.hpp"
#include "shared/model/DomainError.hpp"
#include "shared/model/XPCInterfaces.hpp"

namespace velantrix {

// Errors the layer itself reports to a caller.
struct IpcErrors {
    static constexpr std::string_view domain = "Velantrix.IPC";
    static constexpr std::int64_t interrupted = 1;  // the peer went away after admission
    static constexpr std::int64_t invalid = 2;      // refused, unreachable or invalidated
    static constexpr std::int64_t noReply = 3;      // the peer dropped the call unanswered
    static constexpr std::int64_t notServed = 4;    // the peer serves no such selector
    static constexpr std::int64_t tooLarge = 5;     // the message exceeds the frame limit
    static DomainError make(std::int64_t code);
};

class PeerLineLimit;
class Scheduler;

// What one side of a service lets a peer use. Each service names its own values (see
// IpcEndpoint.hpp); these defaults are the largest any service of the system uses.
struct IpcOptions {
    // Bytes of outgoing frames allowed to wait for a slow reader.
    std::size_t maxQueuedBytes = 32u << 20;
    // Logger subsystem for the layer's own lines.
    std::string logSubsystem = "morvane.velantrix";
    // The largest frame body read or sent; a peer that announces a larger one is invalidated.
    // Frames are as on the command socket, and no service allows more than its limit.
    std::uint32_t maxFrameBytes = CLIFraming::maxBodyLength;
    // When not 0, the largest frame body read, below maxFrameBytes: a service whose answers are
    // large but whose requests are small takes no more of a peer than a request can be.
    std::uint32_t maxInboundFrameBytes = 0;
    // Calls of the peer not answered yet; at this many the connection is not read any further
    // until a reply has gone out.
    std::size_t maxCallsInFlight = 16;
    // Listener: connections admitted or being checked, in total and per peer uid; more are
    // closed at accept, unread.
    std::size_t maxConnections = 64;
    std::size_t maxConnectionsPerUid = 8;
    // Listener: connections of one peer process (by its pid), so that one client cannot take
    // every place its user has.
    std::size_t maxConnectionsPerPid = 8;
    // Listener: when not 0, the bytes of outgoing frames that may wait for all of its
    // connections' peers together, beyond queueAllowanceBytes each; a connection whose message
    // does not fit is invalidated.
    std::size_t maxQueuedBytesTotal = 0;
    std::size_t queueAllowanceBytes = 64 * 1024;
    // What the connections of one listener draw on for that (the listener sets it).
    std::shared_ptr<ByteBudget> queueBudget;
    // Listener: after a failed accept the next try waits this long, doubling up to the maximum.
    double acceptRetryInitialSeconds = 0.1;
    double acceptRetryMaxSeconds = 2.0;
    // Listener: how long the peer check run away from the main loop may take before the peer is
    // refused.
    double peerCheckDeadlineSeconds = 2.0;
    // Listener: the main loop's timers (back-off, deadlines); steady timers on the io_context
    // when absent. Must outlive the listener.
    Scheduler* scheduler = nullptr;
    // Listener: when set, the lines a peer can cause at will (refusals) are kept within its
    // uid's budget there; otherwise a refusal is logged once per uid per minute.
    std::shared_ptr<PeerLineLimit> peerLines;
    // Client: the user the server must run as, by the credentials the kernel recorded for the
    // listening socket; a server of another user is refused once connected, before anything is
    // read or sent. Absent: any user.
    std::optional<std::uint32_t> requiredPeerUid;
};

// Why a connection became unusable, for the log of the side that made it.
struct IpcFailure {
    enum class Kind {
        none,                   // still usable, or invalidated by its owner
        connectFailed,          // error: why connect() failed (the system's error number)
        serverOfAnotherUser,    // peerUid: who the listening process runs as, when known
        closedBeforeAdmission,  // the server closed without admitting this client
        broken,                 // detail: a malformed or oversized message, a failed handler
    };
    Kind kind = Kind::none;
    std::error_code error = {};
    std::optional<std::uint32_t> peerUid = {};
    std::string detail = {};
};

// One connection between two processes over a Unix stream socket. The side that connected is
// the client; the listener's side is the server. Frames are a 4-byte big-endian length and a JSON
// object: {"kind":"call","id":N,"sel":...,"args":[...]}, {"kind":"reply","id":N,"args":[...]}
// (or "error":{domain,code,description} in place of "args" when the call failed as a whole),
// {"kind":"oneway","sel":...,"args":[...]}, and {"kind":"accepted"}, which the server sends once
// the caller check admitted the client and before anything else.
//
// Every handler (replies, errors, calls on the exported object, interruption, invalidation) runs
// on the connection's strand of the io_context, never from inside the method that caused it.
// For every call exactly one of its reply or error handler runs. invalidate() is idempotent: it
// fails every pending call, fires the invalidation handler once, and nothing fires after that. A
// connect failure or a close before admission is an invalidation; a close after admission is an
// interruption on the client (pending calls fail, the next message connects anew) and an
// invalidation on the server, decided by the side that reads once it has read everything the
// peer sent: a send that fails only stops the writing. Outgoing messages never block: they wait in
// a queue whose size is capped, and a peer that lets it grow past the cap is invalidated. The layer
// has no time-outs.
class IpcConnection final : public XPCRemoteObject,
                            public std::enable_shared_from_this<IpcConnection> {
  public:
    using Options = IpcOptions;

    using Socket = asio::local::stream_protocol::socket;

    // A client connection to a socket path; it connects on resume().
    static std::shared_ptr<IpcConnection> connect(asio::io_context& io, std::string socketPath,
                                                  Options options = {});
    // A server connection for a socket the listener accepted from the given peer.
    static std::shared_ptr<IpcConnection> accepted(asio::io_context& io, Socket socket,
                                                   PeerProcess peer, Options options);

    ~IpcConnection() override;

    // Set these before resume().
    void setExportedObject(std::shared_ptr<XPCExportedObject> object);
    // What the peer's calls reach; empty when nothing is exported (or after invalidation).
    std::shared_ptr<XPCExportedObject> exportedObject() const;
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    // Starts the connection; messages sent before wait for it. Idempotent.
    void resume();
    void invalidate();

    void call(std::string selector, json::Json args, XPCReply onReply,
              XPCErrorHandler onError) override;
    void send(std::string selector, json::Json args) override;

    // Runs f on the strand once every message queued so far has been handed to the kernel (or
    // at once when the connection is no longer open): lets a program answer, then leave.
    void whenFlushed(std::function<void()> f);

    // The process at the other end, as seen when it connected (server side; pid -1 on a client).
    const PeerProcess& peer() const { return peer_; }
    // Lets go of the handle on the peer process once nothing asks about it any more (the
    // listener does after its checks); pid and uid stay.
    void releasePeerHandle() { peer_.closeHandle(); }
    // Runs once this connection has ended (invalidated or destroyed) and every call it received
    // has been answered or dropped unanswered; for the listener's counts. Calls a peer sent before
    // it closed are still being served, so they keep its place until then.
    void setClosedHandler(std::function<void()> handler);
    // Why the connection was invalidated (Kind::none while it is usable). Safe from any thread;
    // set before the invalidation handler runs.
    IpcFailure failure() const;

  private:
    enum class State { suspended, connecting, awaitingAdmission, open, disconnected, invalidated };
    struct Pending {
        XPCReply onReply;
        XPCErrorHandler onError;
    };
    struct ReplyState;
    // Runs the closed handler once neither the connection nor any of its unanswered calls holds
    // it any more.
    struct Place;

    IpcConnection(asio::io_context& io, bool server, std::string path, Options options);

    // All of these run on the strand.
    void startResume();
    void startConnect();
    void connected();
    // Reads exactly the buffer from the current socket, then runs onRead(epoch) on the strand
    // unless the socket was replaced or the connection invalidated meanwhile; a failed read is
    // the peer's close. The connection is kept alive until then.
    template <typename OnRead>
    void readExactly(asio::mutable_buffer buffer, OnRead onRead);
    void readHeader();
    void readBody(std::uint32_t remaining);
    void handleFrame(const std::string& body);
    void handleMessage(json::Json& message);
    void handleCall(const json::Json& message);
    void handleReply(json::Json& message);
    // A handler threw: logged, and this connection (only) is invalidated.
    void handlerFailed(const std::string& what);
    void enqueue(const json::Json& message);
    void writeNext();
    void notifyFlushed();
    // A send failed: the peer reads no more. Drops what waits to be sent and whatever is sent
    // later on this socket; reading goes on.
    void stopWriting();
    void peerClosed();
    void failPending(std::int64_t code);
    // Logs the reason, when there is one, at the level given.
    void doInvalidate(const std::string& reason, LogLevel level = LogLevel::info);
    // A line the peer caused: within its uid's budget where the options give one.
    void logAboutPeer(LogLevel level, const std::string& message) const;
    // Invalidates for a reason the connection's owner is told through failure(), logged at debug
    // only: the owner tries again and again while the server is not there or does not admit it,
    // and says itself, once, what keeps it out.
    void fail(IpcFailure failure, const std::string& reason);
    void sendReply(std::uint64_t id, json::Json args);
    void sendReplyError(std::uint64_t id, const DomainError& error);
    // One received call was answered: reading goes on if it waited for that.
    void callAnswered();
    void runClosedHandler();
    // Seconds on the options' scheduler, else on the steady clock.
    double monotonicNow() const;
    template <typename F>
    void onStrand(F&& f);

    asio::strand<asio::io_context::executor_type> strand_;
    Socket socket_;
    const bool server_;
    const std::string path_;
    const Options options_;
    Logger log_;
    IntervalLog faults_{60};  // strand only
    PeerProcess peer_;

    mutable std::mutex setupMutex_;
    std::shared_ptr<XPCExportedObject> exported_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;

    State state_ = State::suspended;
    bool resumed_ = false;
    std::uint64_t epoch_ = 0;  // moves with every socket, so stale completions are recognised
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Pending> pending_;
    std::deque<std::string> outbound_;
    BudgetShare queued_;
    std::size_t frontOffset_ = 0;
    bool writing_ = false;
    bool writeStopped_ = false;  // on the current socket
    std::vector<std::function<void()>> flushWaiters_;
    std::size_t callsInFlight_ = 0;
    bool readingPaused_ = false;
    std::shared_ptr<Place> place_;  // guarded by setupMutex_; absent once the connection ended
    IpcFailure failure_;            // guarded by setupMutex_
    unsigned char header_[4] = {};
    std::string body_;
};

}  // namespace velantrix
