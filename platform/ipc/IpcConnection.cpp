/*
 * Runs one framed-JSON connection over a Unix stream socket, either as a client or as the server
 * side of an accepted socket. All state changes run on one strand, and public calls post to it
 * through onStrand. A client connects, optionally checks the server's uid, and waits for an
 * "accepted" frame. The server sends that frame first on resume. Reads take a 4-byte big-endian
 * length and then the body in chunks, dispatched as call, reply or oneway. Writes go out one at a
 * time from outbound_, within the queued_ budget. epoch_ goes up on each connect, interruption and
 * invalidation, so callbacks of an older socket do nothing.
 */
#include "platform/ipc/IpcConnection.hpp"

#include "platform/PeerLineLimit.hpp"
#include "platform/Scheduler.hpp"
#include "shared/model/CLIFraming.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>

namespace velantrix {

using json::Json;

namespace {

std::string frame(const Json& message) {
    return CLIFraming::frame(json::dump(message));
}

// What a message without "args" carries: read in place, never copied out of the peer's message.
const Json& emptyArguments() {
    // Static, so the reference stays valid after return.
    static const Json empty = Json::array();
    return empty;
}

// A peer's selector is quoted in the log up to this many bytes.
constexpr std::size_t kLoggedSelectorBytes = 128;

// A missing or undecodable id throws DecodingError, which handleFrame turns into invalidating the
// connection as malformed.
std::uint64_t requiredId(const Json& message) {
    const Json* id = json::find(message, "id");
    if (id == nullptr)
        throw json::DecodingError("missing key 'id'");
    return json::toUInt64(*id, "id");
}

}  // namespace

DomainError IpcErrors::make(std::int64_t code) {
    // Any code not listed below keeps this text.
    const char* text = "connection error";
    switch (code) {
        case interrupted:
            text = "connection interrupted";
            break;
        case invalid:
            text = "connection invalid";
            break;
        case noReply:
            text = "the peer did not reply";
            break;
        case notServed:
            text = "the peer does not serve this message";
            break;
        case tooLarge:
            text = "message too large";
            break;
    }
    return DomainError(std::string(domain), code, text);
}

// The closed handler runs when the last shared_ptr to its Place goes. That is place_ plus the copy
// held by each unanswered ReplyState, so the handler waits for calls still being answered.
struct IpcConnection::Place {
    std::function<void()> closed;
    explicit Place(std::function<void()> handler) : closed(std::move(handler)) {}
    ~Place() {
        if (closed)
            closed();
    }
};

// One received call's answer: the first use sends it; if every copy goes unanswered, the caller
// learns so with an error rather than waiting for ever. Until then it holds the connection's
// place.
struct IpcConnection::ReplyState {
    std::weak_ptr<IpcConnection> connection;
    std::uint64_t id;
    std::atomic<bool> answered{false};
    // Let go by the one use that answers (the others return before they touch it), or with the
    // state.
    std::shared_ptr<Place> place;

    ReplyState(std::weak_ptr<IpcConnection> c, std::uint64_t i, std::shared_ptr<Place> p)
        : connection(std::move(c)), id(i), place(std::move(p)) {}
    // The exchange decides between this destructor and a reply running on another thread. Only
    // when no copy of the reply answered does the caller get noReply, posted to the strand, and
    // only while the connection still exists.
    ~ReplyState() {
        if (answered.exchange(true))
            return;
        if (auto c = connection.lock()) {
            auto id_ = id;
            c->onStrand([c, id_] { c->sendReplyError(id_, IpcErrors::make(IpcErrors::noReply)); });
        }
    }
};

IpcConnection::IpcConnection(asio::io_context& io, bool server, std::string path, Options options)
    : strand_(asio::make_strand(io)),
      socket_(strand_),
      server_(server),
      path_(std::move(path)),
      options_(std::move(options)),
      log_(options_.logSubsystem, "IPC"),
      queued_(options_.queueBudget, options_.queueAllowanceBytes) {}

IpcConnection::~IpcConnection() {
    // Runs the closed handler now, unless a ReplyState still holds the place.
    runClosedHandler();
}

void IpcConnection::setClosedHandler(std::function<void()> handler) {
    std::lock_guard lock(setupMutex_);
    // Replacing place_ drops the earlier Place, which runs its handler then if nothing else holds
    // it.
    place_ = std::make_shared<Place>(std::move(handler));
}

void IpcConnection::runClosedHandler() {
    std::shared_ptr<Place> place;
    {
        std::lock_guard lock(setupMutex_);
        // Taken out under the lock, but released outside it, so the handler may call the locked
        // setters. A second call finds nothing and runs nothing.
        place = std::move(place_);
    }
    // The handler runs here unless a call is still unanswered.
    place.reset();
}

std::shared_ptr<IpcConnection> IpcConnection::connect(asio::io_context& io, std::string socketPath,
                                                      Options options) {
    // Nothing is connected yet: resume(), call() or send() starts connecting.
    return std::shared_ptr<IpcConnection>(
        new IpcConnection(io, false, std::move(socketPath), std::move(options)));
}

std::shared_ptr<IpcConnection> IpcConnection::accepted(asio::io_context& io, Socket socket,
                                                       PeerProcess peer, Options options) {
    auto connection =
        std::shared_ptr<IpcConnection>(new IpcConnection(io, true, {}, std::move(options)));
    // Made again on strand_ from the released descriptor, so its completions belong to this
    // connection's strand.
    connection->socket_ =
        Socket(connection->strand_, asio::local::stream_protocol(), socket.release());
    connection->peer_ = std::move(peer);
    return connection;
}

// Everything the strand runs is a handler of this connection: one that throws ends this
// connection, never the loop that runs it (and so every other connection of the process).
template <typename F>
void IpcConnection::onStrand(F&& f) {
    // The weak pointer is only for reporting a failure. It does not keep the connection alive for
    // a task.
    asio::post(strand_, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
        try {
            f();
        } catch (const std::exception& e) {
            if (auto self = weak.lock())
                self->handlerFailed(e.what());
        } catch (...) {
            if (auto self = weak.lock())
                self->handlerFailed("unknown exception");
        }
    });
}

double IpcConnection::monotonicNow() const {
    // Uses the scheduler's clock when one is given, so the one-minute log limit follows that
    // clock.
    if (options_.scheduler != nullptr)
        return options_.scheduler->monotonicNow();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void IpcConnection::logAboutPeer(LogLevel level, const std::string& message) const {
    logForPeer(options_.peerLines, log_, level, peer_.uid(), message);
}

void IpcConnection::handlerFailed(const std::string& what) {
    logAboutPeer(LogLevel::error, "a handler failed: " + what + " — closing this connection");
    doInvalidate("handler failed");
}

void IpcConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object) {
    std::lock_guard lock(setupMutex_);
    exported_ = std::move(object);
}

std::shared_ptr<XPCExportedObject> IpcConnection::exportedObject() const {
    std::lock_guard lock(setupMutex_);
    return exported_;
}

void IpcConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(setupMutex_);
    invalidationHandler_ = std::move(handler);
}

void IpcConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(setupMutex_);
    interruptionHandler_ = std::move(handler);
}

void IpcConnection::resume() {
    // startResume ignores every call after the first and any call on an invalidated connection.
    onStrand([self = shared_from_this()] { self->startResume(); });
}

void IpcConnection::invalidate() {
    onStrand([self = shared_from_this()] { self->doInvalidate({}); });
}

void IpcConnection::call(std::string selector, Json args, XPCReply onReply,
                         XPCErrorHandler onError) {
    onStrand([self = shared_from_this(), selector = std::move(selector), args = std::move(args),
              onReply = std::move(onReply), onError = std::move(onError)]() mutable {
        // A call on an invalidated connection fails at once, without reconnecting.
        if (self->state_ == State::invalidated) {
            if (onError)
                onError(IpcErrors::make(IpcErrors::invalid));
            return;
        }
        const std::uint64_t id = self->nextId_++;
        Json message{{"kind", "call"}, {"id", id}, {"sel", selector}, {"args", std::move(args)}};
        // Checked before queueing, so an oversized call fails only itself, with tooLarge, instead
        // of being sent.
        if (json::dump(message).size() > self->options_.maxFrameBytes) {
            if (onError)
                onError(IpcErrors::make(IpcErrors::tooLarge));
            return;
        }
        // Registered before enqueue, because enqueue may invalidate, and failPending must then
        // find this call and fail it.
        self->pending_.emplace(id, Pending{std::move(onReply), std::move(onError)});
        // After an interruption, the next call connects again. The message waits in outbound_
        // until writeNext may send it.
        if (self->state_ == State::disconnected)
            self->startConnect();
        self->enqueue(message);
    });
}

void IpcConnection::send(std::string selector, Json args) {
    onStrand([self = shared_from_this(), selector = std::move(selector),
              args = std::move(args)]() mutable {
        if (self->state_ == State::invalidated)
            return;
        Json message{{"kind", "oneway"}, {"sel", selector}, {"args", std::move(args)}};
        // A one-way message has no error callback, so an oversized one is only logged and dropped.
        if (json::dump(message).size() > self->options_.maxFrameBytes) {
            self->log_.error("one-way message " + selector + " dropped: too large");
            return;
        }
        if (self->state_ == State::disconnected)
            self->startConnect();
        self->enqueue(message);
    });
}

void IpcConnection::whenFlushed(std::function<void()> f) {
    onStrand([self = shared_from_this(), f = std::move(f)]() mutable {
        self->flushWaiters_.push_back(std::move(f));
        // Answered at once when nothing is queued, or when the state lets nothing be written,
        // since the queue would then never drain.
        if (self->outbound_.empty() ||
            (self->state_ != State::open && self->state_ != State::awaitingAdmission))
            self->notifyFlushed();
    });
}

void IpcConnection::notifyFlushed() {
    // Moved out first, so a waiter that registers another waiter waits for the next flush. Each
    // one runs as its own strand task.
    auto waiters = std::move(flushWaiters_);
    flushWaiters_.clear();
    for (auto& f : waiters)
        onStrand(std::move(f));
}

void IpcConnection::startResume() {
    if (resumed_ || state_ == State::invalidated)
        return;
    resumed_ = true;
    if (server_) {
        // The server side is open at once. Its peer sees the admission before any other frame.
        state_ = State::open;
        // Admission comes first, ahead of anything queued before resume().
        outbound_.push_front(frame(Json{{"kind", "accepted"}}));
        queued_.grow(outbound_.front().size());  // a few bytes, within every allowance
        readHeader();
        writeNext();
    } else {
        startConnect();
    }
}

void IpcConnection::startConnect() {
    // Each new attempt takes a new socket and a new epoch. The per-socket counters start over.
    state_ = State::connecting;
    ++epoch_;
    writeStopped_ = false;
    callsInFlight_ = 0;
    readingPaused_ = false;
    socket_ = Socket(strand_);
    const auto epoch = epoch_;
    asio::local::stream_protocol::endpoint endpoint;
    try {
        // The endpoint throws when the path does not fit in a socket address, and such a path
        // invalidates the connection.
        endpoint = asio::local::stream_protocol::endpoint(path_);
    } catch (const std::exception& e) {
        doInvalidate("bad socket path " + path_ + ": " + e.what());
        return;
    }
    socket_.async_connect(
        endpoint, asio::bind_executor(strand_, [self = shared_from_this(),
                                                epoch](const asio::error_code& error) {
            // This callback is ignored if another attempt or an invalidation came after it.
            if (epoch != self->epoch_ || self->state_ != State::connecting)
                return;
            if (error) {
                // As the system's error, so that it compares with std::errc.
                self->fail({.kind = IpcFailure::Kind::connectFailed,
                            .error = std::error_code(error.value(), std::system_category())},
                           "connect failed: " + error.message());
                return;
            }
            self->connected();
        }));
}

void IpcConnection::connected() {
    if (options_.requiredPeerUid) {
        const auto uid = PeerProcess::uidOfSocket(socket_.native_handle());
        // An unknown uid is an empty optional, which never equals the required one, so it fails
        // too.
        if (uid != options_.requiredPeerUid) {
            fail({.kind = IpcFailure::Kind::serverOfAnotherUser, .peerUid = uid},
                 "the server runs as uid " + (uid ? std::to_string(*uid) : "unknown") +
                     ", not as uid " + std::to_string(*options_.requiredPeerUid));
            return;
        }
    }
    state_ = State::awaitingAdmission;
    readHeader();
    writeNext();
}

template <typename OnRead>
void IpcConnection::readExactly(asio::mutable_buffer buffer, OnRead onRead) {
    const auto epoch = epoch_;
    // async_read completes only when the whole buffer is filled. Any error, end of stream
    // included, counts as the peer closing.
    asio::async_read(
        socket_, buffer,
        asio::bind_executor(strand_, [self = shared_from_this(), epoch, onRead = std::move(onRead)](
                                         const asio::error_code& error, std::size_t) mutable {
            if (epoch != self->epoch_ || self->state_ == State::invalidated)
                return;
            if (error) {
                self->peerClosed();
                return;
            }
            onRead(epoch);
        }));
}

void IpcConnection::readHeader() {
    readExactly(asio::buffer(header_, sizeof header_), [this](std::uint64_t) {
        // Big-endian: the bytes 00 00 01 02 give 258.
        const std::uint32_t length = (std::uint32_t(header_[0]) << 24) |
                                     (std::uint32_t(header_[1]) << 16) |
                                     (std::uint32_t(header_[2]) << 8) | std::uint32_t(header_[3]);
        // The inbound limit applies only when set, and then the smaller limit wins. For example,
        // 4096 inbound with 65536 overall gives 4096.
        const std::uint32_t limit =
            options_.maxInboundFrameBytes != 0
                ? std::min(options_.maxInboundFrameBytes, options_.maxFrameBytes)
                : options_.maxFrameBytes;
        if (length > limit) {
            doInvalidate("frame too large");
            return;
        }
        body_.clear();
        readBody(length);
    });
}

// The body grows as its bytes arrive, a bounded piece at a time, so a peer that announces a large
// frame and sends little never makes us set aside the announced length.
void IpcConnection::readBody(std::uint32_t remaining) {
    if (remaining == 0) {
        const auto epoch = epoch_;
        // Moved out so that body_ is empty for the next frame.
        std::string body = std::move(body_);
        body_.clear();
        handleFrame(body);
        // handleFrame may have invalidated, interrupted or reconnected. A changed epoch means this
        // read chain belongs to an old socket and must stop.
        if (epoch != epoch_ || state_ == State::invalidated || state_ == State::disconnected)
            return;
        // A peer with enough calls waiting for answers is not read until one goes out.
        if (callsInFlight_ >= options_.maxCallsInFlight)
            readingPaused_ = true;
        else
            readHeader();
        return;
    }
    // The body grows by at most readChunkSize bytes per read.
    const std::size_t piece = std::min<std::size_t>(remaining, CLIFraming::readChunkSize);
    const std::size_t offset = body_.size();
    body_.resize(offset + piece);
    readExactly(asio::buffer(body_.data() + offset, piece),
                [this, remaining, piece](std::uint64_t) {
                    readBody(remaining - static_cast<std::uint32_t>(piece));
                });
}

void IpcConnection::handleFrame(const std::string& body) {
    auto message = json::tryParse(body);
    // Anything but a JSON object closes the connection.
    if (!message || !message->is_object()) {
        doInvalidate("malformed message");
        return;
    }
    try {
        handleMessage(*message);
    } catch (const json::DecodingError& e) {
        doInvalidate(std::string("malformed message: ") + e.what());
    } catch (const std::exception& e) {
        handlerFailed(e.what());
    } catch (...) {
        handlerFailed("unknown exception");
    }
}

void IpcConnection::handleMessage(Json& message) {
    const std::string kind = json::requiredString(message, "kind");
    // Only the client waits for admission: until then, nothing but "accepted" is taken. An
    // "accepted" frame at any other time falls through to the unknown kind and closes the
    // connection.
    if (!server_ && state_ == State::awaitingAdmission) {
        if (kind != "accepted")
            throw json::DecodingError("message before admission");
        state_ = State::open;
        return;
    }
    if (kind == "call") {
        handleCall(message);
    } else if (kind == "reply") {
        handleReply(message);
    } else if (kind == "oneway") {
        const std::string selector = json::requiredString(message, "sel");
        const Json* args = json::find(message, "args");
        std::shared_ptr<XPCExportedObject> exported;
        {
            std::lock_guard lock(setupMutex_);
            // Copied under the lock and used outside it. The handler then runs without setupMutex_
            // held, and the object stays alive if invalidation resets exported_.
            exported = exported_;
        }
        const bool served =
            exported && exported->handleOneway(selector, args ? *args : emptyArguments());
        // A peer may send these as fast as it can write: said once a minute per connection.
        if (!served && faults_.admit("unserved one-way message", monotonicNow()))
            logAboutPeer(LogLevel::error,
                         "one-way message " + selector.substr(0, kLoggedSelectorBytes) +
                             " is not served here (further ones on this connection are not "
                             "logged for a minute)");
    } else {
        throw json::DecodingError("unknown message kind '" + kind + "'");
    }
}

void IpcConnection::handleCall(const Json& message) {
    const std::uint64_t id = requiredId(message);
    const std::string selector = json::requiredString(message, "sel");
    // Counted only once id and selector have decoded. Every answer, including one sent right
    // below, takes the count down in callAnswered.
    ++callsInFlight_;
    const Json* args = json::find(message, "args");
    std::shared_ptr<XPCExportedObject> exported;
    std::shared_ptr<Place> place;
    {
        std::lock_guard lock(setupMutex_);
        exported = exported_;
        place = place_;
    }
    // The state holds a copy of the place, so the closed handler waits until this call is answered
    // or given up.
    auto state = std::make_shared<ReplyState>(weak_from_this(), id, std::move(place));
    // May be called on any thread and more than once. The exchange lets only the first call
    // through, and the send is posted to the strand.
    XPCReply reply = [state](Json replyArgs) {
        if (state->answered.exchange(true))
            return;
        state->place.reset();
        if (auto c = state->connection.lock()) {
            const auto replyId = state->id;
            c->onStrand([c, replyId, replyArgs = std::move(replyArgs)]() mutable {
                c->sendReply(replyId, std::move(replyArgs));
            });
        }
    };
    // Called here on the strand, so the error goes out directly instead of being posted.
    auto fail = [&](const DomainError& error) {
        if (state->answered.exchange(true))
            return;
        state->place.reset();
        sendReplyError(id, error);
    };
    // A DomainError or malformed arguments answer the call; anything else a handler throws
    // reaches handleFrame and closes this connection.
    try {
        // A handler that returns false declines the call. One that keeps the reply answers later,
        // and if every copy is dropped unused, ReplyState sends noReply.
        if (!exported || !exported->handleCall(selector, args ? *args : emptyArguments(), reply))
            fail(IpcErrors::make(IpcErrors::notServed));
    } catch (const DomainError& error) {
        fail(error);
    } catch (const json::DecodingError& e) {
        fail(xpc::malformed(std::string("malformed arguments: ") + e.what()));
    }
}

void IpcConnection::handleReply(Json& message) {
    const std::uint64_t id = requiredId(message);
    auto it = pending_.find(id);
    // Any reply whose id is not pending is ignored.
    if (it == pending_.end())
        return;  // a late or unknown reply is harmless
    Pending pending = std::move(it->second);
    pending_.erase(it);
    if (const Json* error = json::find(message, "error")) {
        std::optional<DomainError> decoded;
        try {
            // If the error itself does not decode, the caller gets a malformed error instead.
            // decoded is therefore always set below.
            decoded = xpc::decodeError(*error);
        } catch (const json::DecodingError&) {
            decoded = xpc::malformed("malformed error reply");
        }
        if (pending.onError)
            pending.onError(*decoded);
        return;
    }
    // A missing or null "args" reaches the caller as an empty array.
    auto args = message.find("args");
    // The reply's arguments are handed over, not copied.
    if (pending.onReply)
        pending.onReply(args != message.end() && !args->is_null() ? std::move(*args)
                                                                  : Json::array());
}

void IpcConnection::enqueue(const Json& message) {
    // Set after a send failed, and cleared only by a new connect.
    if (writeStopped_)
        return;  // nobody reads it
    std::string bytes = frame(message);
    // The connection's own limit is checked first. With maxQueuedBytes 1000, 900 held and a
    // 150-byte frame, the connection is invalidated.
    if (queued_.held() + bytes.size() > options_.maxQueuedBytes) {
        doInvalidate("peer is not reading: outgoing queue over its limit");
        return;
    }
    // grow fails when the budget shared with the other connections would be exceeded.
    if (!queued_.grow(bytes.size())) {
        doInvalidate("outgoing queues of all peers together over their limit");
        return;
    }
    outbound_.push_back(std::move(bytes));
    writeNext();
}

void IpcConnection::writeNext() {
    // Only one send at a time. While connecting, frames wait here, and connected() starts the
    // writing.
    if (writing_ || outbound_.empty())
        return;
    if (state_ != State::open && state_ != State::awaitingAdmission)
        return;
    writing_ = true;
    const std::string& front = outbound_.front();
    const auto epoch = epoch_;
    // The send may write only part of the frame, so frontOffset_ carries on inside it.
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    socket_.async_send(
        asio::buffer(front.data() + frontOffset_, front.size() - frontOffset_), MSG_NOSIGNAL,
        asio::bind_executor(strand_, [self = shared_from_this(), epoch](
                                         const asio::error_code& error, std::size_t written) {
            if (epoch != self->epoch_ || self->state_ == State::invalidated)
                return;
            self->writing_ = false;
            if (error) {
                // The peer reads no more, but what it sent before it closed is still to be read
                // and taken: only the writing stops, and the reading side, once it has read
                // everything, finds the peer gone and decides what that means.
                self->stopWriting();
                return;
            }
            self->frontOffset_ += written;
            // A frame leaves the queue and the budget only once it has been written in full.
            if (self->frontOffset_ == self->outbound_.front().size()) {
                self->queued_.shrink(self->outbound_.front().size());
                self->outbound_.pop_front();
                self->frontOffset_ = 0;
            }
            if (self->outbound_.empty())
                self->notifyFlushed();
            self->writeNext();
        }));
}

void IpcConnection::stopWriting() {
    // Later frames are dropped in enqueue. Flush waiters are told now, since nothing more will be
    // written.
    writeStopped_ = true;
    outbound_.clear();
    queued_.release();
    frontOffset_ = 0;
    notifyFlushed();
}

void IpcConnection::peerClosed() {
    if (state_ == State::invalidated || state_ == State::disconnected)
        return;
    // For the server, the peer's end ends the connection for good. The empty reason records no
    // failure and logs nothing.
    if (server_) {
        doInvalidate("");
        return;
    }
    // A server that closes before admitting us is a failure of the connection attempt, not an
    // interruption.
    if (state_ != State::open) {
        fail({.kind = IpcFailure::Kind::closedBeforeAdmission}, "closed before admission");
        return;
    }
    // Interruption: the peer went away after admitting us.
    state_ = State::disconnected;
    ++epoch_;
    asio::error_code ignored;
    socket_.close(ignored);
    outbound_.clear();
    queued_.release();
    frontOffset_ = 0;
    writing_ = false;
    notifyFlushed();
    failPending(IpcErrors::interrupted);
    std::function<void()> handler;
    {
        std::lock_guard lock(setupMutex_);
        handler = interruptionHandler_;
    }
    if (handler)
        onStrand([self = shared_from_this(), handler] {
            if (self->state_ != State::invalidated)
                handler();
        });
}

void IpcConnection::failPending(std::int64_t code) {
    // Moved out first, so an error handler that makes a new call gets a fresh map.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) {
        if (p.onError)
            onStrand([onError = std::move(p.onError), code] { onError(IpcErrors::make(code)); });
    }
}

IpcFailure IpcConnection::failure() const {
    std::lock_guard lock(setupMutex_);
    return failure_;
}

// Only the first failure counts. Its kind is recorded before doInvalidate, which records broken
// only when no kind is set yet.
void IpcConnection::fail(IpcFailure failure, const std::string& reason) {
    if (state_ == State::invalidated)
        return;
    {
        std::lock_guard lock(setupMutex_);
        failure_ = std::move(failure);
    }
    doInvalidate(reason, LogLevel::debug);
}

void IpcConnection::doInvalidate(const std::string& reason, LogLevel level) {
    if (state_ == State::invalidated)
        return;
    // An empty reason, from invalidate() or the server's peer closing, records no failure and logs
    // nothing.
    if (!reason.empty()) {
        std::lock_guard lock(setupMutex_);
        if (failure_.kind == IpcFailure::Kind::none)
            failure_ = {.kind = IpcFailure::Kind::broken, .detail = reason};
    }
    if (!reason.empty())
        logAboutPeer(level, "connection invalidated: " + reason);
    state_ = State::invalidated;
    // Raising the epoch makes every outstanding read, write and connect callback return without
    // acting.
    ++epoch_;
    asio::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    outbound_.clear();
    queued_.release();
    writing_ = false;
    notifyFlushed();
    failPending(IpcErrors::invalid);
    std::function<void()> handler;
    {
        std::lock_guard lock(setupMutex_);
        // Taken out and cleared under the lock, so no handler runs again. exported_ is dropped
        // too, so no further incoming message reaches the object.
        handler = std::move(invalidationHandler_);
        invalidationHandler_ = nullptr;
        interruptionHandler_ = nullptr;
        exported_.reset();
    }
    if (handler)
        onStrand(std::move(handler));
    // Last, after pending calls have failed, and it runs only if no call is still unanswered.
    runClosedHandler();
}

void IpcConnection::sendReply(std::uint64_t id, Json args) {
    // The call came in on a socket that is gone, so its reply is dropped.
    if (state_ == State::invalidated || state_ == State::disconnected)
        return;
    Json message{{"kind", "reply"}, {"id", id}, {"args", std::move(args)}};
    // An oversized reply is replaced by a tooLarge error, so the caller still hears back.
    if (json::dump(message).size() > options_.maxFrameBytes) {
        sendReplyError(id, IpcErrors::make(IpcErrors::tooLarge));
        return;
    }
    enqueue(message);
    callAnswered();
}

void IpcConnection::sendReplyError(std::uint64_t id, const DomainError& error) {
    if (state_ == State::invalidated || state_ == State::disconnected)
        return;
    enqueue(Json{{"kind", "reply"}, {"id", id}, {"error", xpc::encodeError(error)}});
    callAnswered();
}

void IpcConnection::callAnswered() {
    if (callsInFlight_ > 0)
        --callsInFlight_;
    // Reading resumes once answers bring the count under the limit. With a limit of 4, reading
    // pauses after the fourth call and resumes at the first answer.
    if (readingPaused_ && callsInFlight_ < options_.maxCallsInFlight && state_ == State::open) {
        readingPaused_ = false;
        readHeader();
    }
}

}  // namespace velantrix
