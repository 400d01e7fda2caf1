/*
 * Plays the helper for the helper client's tests. connect() makes a Connection, kept here only
 * weakly, and its proxy() makes a Proxy that keeps the connection alive. Each Proxy call fails at
 * once if the connection has ended; otherwise it counts the request and acts, with setSleepBlocked
 * following the next queued Script. A hung call sits both in held_ and in its connection's pending
 * map, so either answerHeld() or the end of the connection settles it. Replies, call errors and
 * connection events all go through the scheduler rather than being called directly.
 */
#include "tests/support/FakeHelperConnector.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "platform/ipc/IpcConnection.hpp"

namespace velantrix::testing {

namespace {

// failCall errors carry this domain and code 1, apart from the IPC layer's codes used for ended
// connections.
DomainError connectionError(const std::string& what) {
    return DomainError("FakeHelper", 1, what);
}

}  // namespace

// The connection is weak so the call can still be answered after its connection is dropped; call
// is its key in that connection's pending map.
struct FakeHelperConnector::Held {
    std::function<void(bool, std::optional<DomainError>)> reply;
    std::weak_ptr<Connection> connection;
    std::uint64_t call = 0;
};

class FakeHelperConnector::Connection final : public HelperConnection,
                                              public std::enable_shared_from_this<Connection> {
  public:
    enum class State { open, lost, invalidated };

    Connection(FakeHelperConnector& owner, Events events)
        : owner_(owner), events_(std::move(events)) {}

    std::shared_ptr<HelperXPCProtocol> proxy(XPCErrorHandler onError) override;

    // A second invalidation does nothing and is not counted again. A connection already lost can
    // still be invalidated, which counts and reports the invalidation.
    void invalidate() override {
        if (state_ == State::invalidated)
            return;
        ++owner_.invalidatedByClient_;
        end(State::invalidated);
    }

    // Ends the connection: pending calls fail, then the event of the new state is reported (an
    // invalidation with the cause given).
    void end(State state, const std::string& cause = {}) {
        // The state changes before anything is posted, so from here on usable() fails new calls.
        // The map is moved out and then cleared, so later waitFor() calls start from an empty map.
        state_ = state;
        auto pending = std::move(pending_);
        pending_.clear();
        // As the IPC layer fails them: interrupted by a loss, invalid by an invalidation.
        const std::int64_t code =
            state == State::lost ? IpcErrors::interrupted : IpcErrors::invalid;
        // Pending errors are posted before the connection event.
        for (auto& [id, onError] : pending)
            owner_.scheduler_.post([onError, code] { onError(IpcErrors::make(code)); });
        std::function<void()> event = events_.interrupted;
        // A loss reports interrupted; an invalidation reports invalidated with the cause, or
        // nothing if no handler was given.
        if (state != State::lost) {
            event = nullptr;
            if (auto report = events_.invalidated)
                event = [report, cause] { report(cause); };
        }
        if (state == State::invalidated)
            events_ = {};  // nothing is reported after the invalidation
        if (event)
            owner_.scheduler_.post(event);
    }

    bool isOpen() const { return state_ == State::open; }

    // Registers a call that waits for an answer; its error handler runs if the connection ends.
    std::uint64_t waitFor(XPCErrorHandler onError) {
        // Ids start at 1 and count up per connection, so each waiting call has its own key.
        pending_.emplace(nextCall_, std::move(onError));
        return nextCall_++;
    }
    // Called when a hung call is answered, so a later end of the connection does not fail it too.
    void answered(std::uint64_t call) { pending_.erase(call); }

    FakeHelperConnector& owner_;

  private:
    Events events_;
    State state_ = State::open;
    std::map<std::uint64_t, XPCErrorHandler> pending_;
    std::uint64_t nextCall_ = 1;
};

class FakeHelperConnector::Proxy final : public HelperXPCProtocol {
  public:
    Proxy(std::shared_ptr<Connection> connection, XPCErrorHandler onError)
        : connection_(std::move(connection)), onError_(std::move(onError)) {}

    void setSleepBlocked(
        bool blocked,
        std::function<void(bool isBlocked, std::optional<DomainError> error)> reply) override {
        // Nothing is recorded for a call on an ended connection.
        if (!usable())
            return;
        FakeHelperConnector& owner = connection_->owner_;
        owner.requests_.push_back(blocked);
        const Script script = owner.nextScript();
        switch (script.kind) {
            case Script::Kind::apply:
                // The state changes at call time, before the reply arrives.
                owner.blocked_ = blocked;
                post([reply, blocked] { reply(blocked, std::nullopt); });
                break;
            case Script::Kind::answer:
                // Only the reply carries this state; the applied state stays as it was.
                post([reply, script] { reply(script.isBlocked, script.error); });
                break;
            case Script::Kind::hang: {
                auto held = std::make_shared<Held>();
                held->reply = std::move(reply);
                held->connection = connection_;
                // Registered with the proxy's error handler, so a loss or invalidation fails it
                // with the IPC error while held_ still keeps it.
                held->call = connection_->waitFor(onError_);
                owner.held_.push_back(std::move(held));
                break;
            }
            case Script::Kind::failCall:
                // Not registered as pending, and the connection stays open.
                post([onError = onError_] { onError(connectionError("the peer did not reply")); });
                break;
            case Script::Kind::loseConnection:
                // Registering the call lets the loss fail it with interrupted before the
                // interruption event; only this connection ends.
                connection_->waitFor(onError_);
                connection_->end(Connection::State::lost);
                break;
        }
    }
    void sleepBlockedState(std::function<void(bool isBlocked)> reply) override {
        if (!usable())
            return;
        FakeHelperConnector& owner = connection_->owner_;
        ++owner.stateRequests_;
        // The state is taken at call time and is blocked if this client applied it or another user
        // blocks. With blocked_ false and anotherUserBlocks_ true, the reply is true.
        post([reply, blocked = owner.blocked_ || owner.anotherUserBlocks_] { reply(blocked); });
    }
    void version(std::function<void(std::string version)> reply) override {
        if (!usable())
            return;
        ++connection_->owner_.versionRequests_;
        post([reply, text = connection_->owner_.version_] { reply(text); });
    }
    // Taken up and answered "blocked", or, by a helper from before it, not served (as the IPC
    // layer answers a selector the peer does not serve).
    void handOverSleepBlock(BlockReply reply) override {
        if (!usable())
            return;
        FakeHelperConnector& owner = connection_->owner_;
        ++owner.handOvers_;
        // Counted even when refused; the refusal goes to the proxy's error handler and leaves the
        // state as it was.
        if (!owner.takesHandOvers_) {
            post([onError = onError_] { onError(IpcErrors::make(IpcErrors::notServed)); });
            return;
        }
        owner.blocked_ = true;
        post([reply] { reply(true, std::nullopt); });
    }

  private:
    void post(Scheduler::Task task) { connection_->owner_.scheduler_.post(std::move(task)); }
    // A call on a connection that has ended fails at once.
    bool usable() {
        if (connection_->isOpen())
            return true;
        post([onError = onError_] { onError(IpcErrors::make(IpcErrors::invalid)); });
        return false;
    }

    std::shared_ptr<Connection> connection_;
    XPCErrorHandler onError_;
};

std::shared_ptr<HelperXPCProtocol> FakeHelperConnector::Connection::proxy(XPCErrorHandler onError) {
    // shared_from_this needs the connection to be owned by a shared_ptr, which connect() provides.
    return std::make_shared<Proxy>(shared_from_this(), std::move(onError));
}

FakeHelperConnector::FakeHelperConnector(Scheduler& scheduler)
    : scheduler_(scheduler), version_("1.11.0") {}

FakeHelperConnector::~FakeHelperConnector() = default;

void FakeHelperConnector::script(Script next) {
    scripts_.push_back(std::move(next));
}

void FakeHelperConnector::script(std::initializer_list<Script> next) {
    for (const auto& s : next)
        scripts_.push_back(s);
}

FakeHelperConnector::Script FakeHelperConnector::nextScript() {
    // Once the queue is empty, every call is applied.
    if (scripts_.empty())
        return Script::apply();
    Script next = std::move(scripts_.front());
    scripts_.pop_front();
    return next;
}

std::shared_ptr<HelperConnection> FakeHelperConnector::connect(Events events) {
    ++opened_;
    auto connection = std::make_shared<Connection>(*this, std::move(events));
    // A refused connection ends at once as invalidated, with its event posted with the cause. It
    // counts as opened but not as invalidated by the client, and all its calls fail as invalid.
    if (refuse_) {
        connection->end(Connection::State::invalidated, refuseCause_);
    }
    // Connections the client dropped are pruned first, so the list does not grow without bound.
    std::erase_if(connections_, [](const auto& c) { return c.expired(); });
    connections_.push_back(connection);
    return connection;
}

std::size_t FakeHelperConnector::openConnections() const {
    std::size_t open = 0;
    for (const auto& weak : connections_)
        if (auto c = weak.lock(); c && c->isOpen())
            ++open;
    return open;
}

// Takes the oldest hung call; an error reply leaves the applied state alone, and the reply is
// posted even if the connection is gone.
bool FakeHelperConnector::answerHeld(bool isBlocked, std::optional<DomainError> error) {
    if (held_.empty())
        return false;
    auto held = std::move(held_.front());
    held_.pop_front();
    if (auto c = held->connection.lock())
        c->answered(held->call);
    if (!error)
        blocked_ = isBlocked;
    scheduler_.post([held, isBlocked, error] { held->reply(isBlocked, error); });
    return true;
}

// Only connections still open are ended, so one already invalidated or lost reports nothing again.
void FakeHelperConnector::loseConnection() {
    for (const auto& weak : connections_)
        if (auto c = weak.lock(); c && c->isOpen())
            c->end(Connection::State::lost);
}

}  // namespace velantrix::testing
