/*
 * Tests IpcConnection and IpcListener over a socket path in a temporary directory, with server and
 * client each driven by its own IoThread. The fixture binds a listener whose accept check first
 * asks `admit`, then attaches the shared ScriptedObject and records the admitted server
 * connection. Tests connect clients, make calls through callInto and wait on Events counts instead
 * of sleeping. Where a well-behaved client cannot act as the peer, a raw LocalStreamSocket or a
 * child process does. TearDown stops the listener on its thread, invalidates every recorded server
 * connection, then settles both threads so queued handlers run while the fixture still exists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/LocalSocket.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "tests/ipc/IpcFixture.hpp"

namespace velantrix::testing {
namespace {

using json::Json;

// An exported object driven by a function per call; counts what it was given.
class ScriptedObject final : public XPCExportedObject {
  public:
    // Must be set before any call other than "unknown:" reaches the object, since handleCall
    // invokes it for every other selector without checking.
    std::function<void(const std::string&, const Json&, XPCReply)> onCall;
    // Counts every handleCall, "unknown:" ones included. It is bumped on the server thread and
    // read by the test thread, hence atomic. Tests use it to show that a refused or malformed peer
    // never reached the object.
    std::atomic<int> calls{0};
    std::atomic<int> oneways{0};

    bool handleCall(const std::string& selector, const Json& args, XPCReply reply) override {
        ++calls;
        // Returning false marks the selector as not served; the first test expects the caller then
        // to get IpcErrors::notServed.
        if (selector == "unknown:")
            return false;
        // The reply is handed over by move, so a handler can answer at once, keep the reply and
        // answer later, or drop it unanswered.
        onCall(selector, args, std::move(reply));
        return true;
    }
    // One-way messages are only counted; their selector and arguments are ignored.
    bool handleOneway(const std::string&, const Json&) override {
        ++oneways;
        return true;
    }
};

class IpcConnectionTest : public ::testing::Test {
  protected:
    IoThread server;
    IoThread client;
    TempDir dir;
    // Members initialise in declaration order, so `dir` already exists when its path is read here.
    std::string path = dir.str() + "/service.sock";
    std::shared_ptr<ScriptedObject> object = std::make_shared<ScriptedObject>();
    std::shared_ptr<IpcListener> listener;
    // Guards serverConnections, which the accept check fills on the server thread while the test
    // thread reads it.
    std::mutex mutex;
    std::vector<std::shared_ptr<IpcConnection>> serverConnections;
    // One count shared by every admitted server connection, so a test waits on `before + 1` to see
    // one more end.
    Events serverInvalidations;
    // Admits everyone by default. Tests replace it before listen(), or make it read an atomic
    // flag, so that the same listener can refuse peers.
    std::function<bool()> admit = [] { return true; };

    // The listener is built and configured inside server.run, on the thread that owns server.io().
    // run() blocks until this is done, so the socket path exists when listen() returns.
    void listen(IpcConnection::Options options = {}) {
        server.run([&] {
            listener = IpcListener::bind(server.io(), path, 0600, options);
            // `admit` is asked first, so a refused peer gets no exported object and is never
            // recorded; RefusedPeerIsInvalidated... relies on serverConnection() staying null.
            listener->setAcceptCheck([this](const std::shared_ptr<IpcConnection>& c) {
                if (!admit())
                    return false;
                c->setExportedObject(object);
                c->setInvalidationHandler([this] { serverInvalidations.add(); });
                std::lock_guard lock(mutex);
                serverConnections.push_back(c);
                return true;
            });
            listener->resume();
        });
    }
    // Returns the i-th admitted connection in admission order, or nullptr while fewer have been
    // admitted. Polling it with eventually() is how a test waits for admission.
    std::shared_ptr<IpcConnection> serverConnection(std::size_t i = 0) {
        std::lock_guard lock(mutex);
        return i < serverConnections.size() ? serverConnections[i] : nullptr;
    }
    void TearDown() override {
        server.run([&] {
            if (listener)
                listener->stop();
        });
        // Copied under the lock so that invalidate() runs without the fixture mutex held.
        auto connections = [&] {
            std::lock_guard lock(mutex);
            return serverConnections;
        }();
        for (auto& c : connections)
            c->invalidate();
        // Several rounds on each thread let the invalidation handlers and whatever they queue run
        // before the members they capture are destroyed.
        server.settle();
        client.settle();
    }
};

// Written on the client thread and read on the test thread. `mutex` guards the last reply and
// error; the Events counts carry their own locking.
struct CallResult {
    Events replies;
    Events errors;
    std::mutex mutex;
    Json lastReply;
    std::optional<DomainError> lastError;
};

// The callbacks capture `result` by reference, so it must outlive the answer; every caller waits
// for a reply or an error before letting it go out of scope.
void callInto(const std::shared_ptr<IpcConnection>& c, const std::string& selector, Json args,
              CallResult& result) {
    c->call(
        selector, std::move(args),
        [&result](Json reply) {
            {
                std::lock_guard lock(result.mutex);
                result.lastReply = std::move(reply);
            }
            // Counted only after the value is stored, so a thread woken by waitFor finds lastReply
            // already set.
            result.replies.add();
        },
        [&result](const DomainError& error) {
            {
                std::lock_guard lock(result.mutex);
                result.lastError = error;
            }
            result.errors.add();
        });
}

// Connects, makes one call and waits until the connection has ended with that call failed.
std::shared_ptr<IpcConnection> callUntilEnded(IoThread& client, const std::string& at,
                                              CallResult& result,
                                              IpcConnection::Options options = {}) {
    // The call is queued before resume(), so it is already pending when the connection first tries
    // to reach the server, and it is the one that fails.
    auto connection = IpcConnection::connect(client.io(), at, options);
    auto invalidations = std::make_shared<Events>();
    // The counter is held by shared_ptr because the connection stores the handler and outlives
    // this frame in the caller's hands.
    connection->setInvalidationHandler([invalidations] { invalidations->add(); });
    callInto(connection, "echo:reply:", Json::array(), result);
    connection->resume();
    // EXPECT rather than ASSERT: gtest's ASSERT macros can only be used in functions returning
    // void.
    EXPECT_TRUE(invalidations->waitFor(1));
    EXPECT_TRUE(result.errors.waitFor(1));
    return connection;
}

TEST_F(IpcConnectionTest, EveryCallGetsExactlyOneAnswerAndNeverFromInsideTheSend) {
    listen();
    object->onCall = [](const std::string& selector, const Json& args, XPCReply reply) {
        if (selector == "echo:reply:") {
            reply(args);
            // A second answer to the same call must be dropped; the final round trip gives it time
            // to show up as a second reply.
            reply(Json::array({"second"}));  // ignored: one reply per call
        }
        // "drop:reply:" lets the reply go unanswered
    };
    auto connection = IpcConnection::connect(client.io(), path);
    connection->resume();

    CallResult echo, dropped, unknown;
    // True only while call() is running on the client thread. A reply callback run synchronously
    // from inside call() would see it set and record answeredInsideSend.
    std::atomic<bool> insideSend{false};
    std::atomic<bool> answeredInsideSend{false};
    // Issued inside client.run so that call() and its reply callback share the client's io thread,
    // which makes the flag check meaningful.
    client.run([&] {
        insideSend = true;
        connection->call(
            "echo:reply:", Json::array({1, "two"}),
            [&](Json reply) {
                answeredInsideSend = answeredInsideSend || insideSend;
                echo.lastReply = std::move(reply);
                echo.replies.add();
            },
            [&](const DomainError&) { echo.errors.add(); });
        insideSend = false;
    });
    // The handler lets this XPCReply go without calling it; the test expects that to reach the
    // caller as IpcErrors::noReply.
    callInto(connection, "drop:reply:", Json::array(), dropped);
    callInto(connection, "unknown:", Json::array(), unknown);

    ASSERT_TRUE(echo.replies.waitFor(1));
    ASSERT_TRUE(dropped.errors.waitFor(1));
    ASSERT_TRUE(unknown.errors.waitFor(1));
    // One more round trip so that any stray second answer would have arrived.
    CallResult last;
    callInto(connection, "echo:reply:", Json::array(), last);
    ASSERT_TRUE(last.replies.waitFor(1));

    EXPECT_FALSE(answeredInsideSend);
    EXPECT_EQ(echo.lastReply, Json::array({1, "two"}));
    EXPECT_EQ(echo.replies.count(), 1);
    EXPECT_EQ(echo.errors.count(), 0);
    EXPECT_EQ(dropped.replies.count(), 0);
    EXPECT_EQ(dropped.errors.count(), 1);
    EXPECT_EQ(dropped.lastError->code(), IpcErrors::noReply);
    EXPECT_EQ(unknown.errors.count(), 1);
    EXPECT_EQ(unknown.lastError->code(), IpcErrors::notServed);
    connection->invalidate();
    client.settle();
}

// No server exists at this path, so the connection never opens.
TEST_F(IpcConnectionTest, ConnectionToNobodyFailsEachCallOnceAndIsInvalidatedOnce) {
    auto connection = IpcConnection::connect(client.io(), dir.str() + "/nobody.sock");
    Events invalidations, interruptions;
    connection->setInvalidationHandler([&] { invalidations.add(); });
    connection->setInterruptionHandler([&] { interruptions.add(); });
    CallResult first;
    callInto(connection, "echo:reply:", Json::array(), first);
    // Nothing is attempted until resume(); the queued call fails only after it.
    connection->resume();
    ASSERT_TRUE(first.errors.waitFor(1));
    ASSERT_TRUE(invalidations.waitFor(1));

    // A call made after the connection ended fails on its own, once, without another connection
    // attempt or another invalidation.
    CallResult later;
    callInto(connection, "echo:reply:", Json::array(), later);
    ASSERT_TRUE(later.errors.waitFor(1));
    // Repeated invalidate() calls after the connection has already ended must not fire the handler
    // again (one invalidation is expected below).
    connection->invalidate();
    connection->invalidate();
    // An empty task on the client thread runs after anything the invalidate calls queued, so the
    // counts below are final.
    client.run([] {});

    EXPECT_EQ(first.errors.count(), 1);
    EXPECT_EQ(first.lastError->domain(), IpcErrors::domain);
    EXPECT_EQ(first.lastError->code(), IpcErrors::invalid);
    EXPECT_EQ(later.errors.count(), 1);
    EXPECT_EQ(first.replies.count() + later.replies.count(), 0);
    EXPECT_EQ(invalidations.count(), 1);
    // A connection that never opened ends as invalidated, never as interrupted.
    EXPECT_EQ(interruptions.count(), 0);
}

// The side that connected learns why its connection ended, for a log line that names the cause.
TEST_F(IpcConnectionTest, AnInvalidatedClientTellsWhy) {
    // `result` lives only in this lambda, which is enough because callUntilEnded has already
    // waited for the call's error.
    const auto endOf = [&](const std::string& at) {
        CallResult result;
        return callUntilEnded(client, at, result)->failure();
    };

    const IpcFailure missing = endOf(dir.str() + "/missing.sock");
    EXPECT_EQ(missing.kind, IpcFailure::Kind::connectFailed);
    EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);

    // A socket file nobody listens on any more.
    const std::string stale = dir.str() + "/stale.sock";
    // Leaves a socket file behind with no listener once the descriptor is closed, so connecting to
    // it fails with ECONNREFUSED rather than ENOENT.
    const LocalListenResult left = listenOnOwnerOnlyPath(stale, 1);
    ASSERT_GE(left.fd, 0);
    closeDescriptor(left.fd);
    const IpcFailure refused = endOf(stale);
    EXPECT_EQ(refused.kind, IpcFailure::Kind::connectFailed);
    EXPECT_EQ(refused.error, std::errc::connection_refused);

    // A server whose caller check refuses this client.
    std::atomic<bool> admitting{false};
    // Read afresh at each accept, so the same listener first refuses this client and later admits
    // `working`.
    admit = [&] { return admitting.load(); };
    listen();
    EXPECT_EQ(endOf(path).kind, IpcFailure::Kind::closedBeforeAdmission);

    // Still usable: nothing to tell.
    admitting = true;
    object->onCall = [](const std::string&, const Json&, XPCReply reply) { reply(Json::array()); };
    auto working = IpcConnection::connect(client.io(), path);
    CallResult answered;
    callInto(working, "echo:reply:", Json::array(), answered);
    working->resume();
    ASSERT_TRUE(answered.replies.waitFor(1));
    // A connection that is working, or that its own side invalidated (checked again after settle),
    // reports no failure kind.
    EXPECT_EQ(working->failure().kind, IpcFailure::Kind::none);
    working->invalidate();
    client.settle();
    EXPECT_EQ(working->failure().kind, IpcFailure::Kind::none);
}

// A client's owner says itself, once, what keeps it from its server, while it tries again and
// again: the connection's own line for each attempt that did not get in is at debug only.
TEST_F(IpcConnectionTest, AClientThatDoesNotGetInLogsItsEndAtDebugOnly) {
    testing::ScopedLogCapture logs;
    const auto attempt = [&](const std::string& at) {
        CallResult result;
        callUntilEnded(client, at, result);
    };
    attempt(dir.str() + "/missing.sock");
    // Second attempt: a listener that refuses every client, giving a "closed before admission"
    // end.
    admit = [] { return false; };
    listen();
    attempt(path);
    // Lets the second attempt's log line be written before the captured lines are scanned.
    client.settle();

    std::vector<LogLevel> levels;
    for (const auto& line : logs.sink().lines())
        if (line.message.starts_with("connection invalidated: connect failed") ||
            line.message.starts_with("connection invalidated: closed before admission"))
            levels.push_back(line.level);
    // Exactly one matching line per attempt, both at debug level.
    EXPECT_EQ(levels, (std::vector<LogLevel>{LogLevel::debug, LogLevel::debug}));
}

// A client that names the user its server must run as talks to nobody else: a server of another
// user is refused before a byte of it is read, and before anything is sent to it.
TEST_F(IpcConnectionTest, AClientRefusesAServerOfAnotherUser) {
    object->onCall = [](const std::string&, const Json&, XPCReply reply) {
        reply(Json::array({true}));
    };
    listen();
    // The server runs in this process, so its peer uid is the real uid; `me + 1` names some other
    // user.
    const std::uint32_t me = realUserId();

    IpcConnection::Options elsewhere;
    elsewhere.requiredPeerUid = me + 1;
    CallResult result;
    const auto refused = callUntilEnded(client, path, result, elsewhere);
    ASSERT_EQ(result.errors.count(), 1);
    EXPECT_EQ(result.replies.count(), 0);
    EXPECT_EQ(result.lastError->code(), IpcErrors::invalid);
    const IpcFailure failure = refused->failure();
    EXPECT_EQ(failure.kind, IpcFailure::Kind::serverOfAnotherUser);
    EXPECT_EQ(failure.peerUid, me);
    // Any call that had reached the server would have run by now, so calls staying 0 shows nothing
    // was delivered.
    server.settle();
    EXPECT_EQ(object->calls, 0);

    IpcConnection::Options mine;
    mine.requiredPeerUid = me;
    // Naming the server's actual uid lets the same kind of connection work normally.
    auto accepted = IpcConnection::connect(client.io(), path, mine);
    CallResult served;
    callInto(accepted, "echo:reply:", Json::array(), served);
    accepted->resume();
    ASSERT_TRUE(served.replies.waitFor(1));
    EXPECT_EQ(served.lastReply, Json::array({true}));
    accepted->invalidate();
    client.settle();
}

TEST_F(IpcConnectionTest, SocketPathTooLongForTheSystemIsAnInvalidationNotACrash) {
    // A 200-character file name makes the path longer than a Unix socket address can hold
    // (sun_path is 108 bytes on Linux).
    auto connection = IpcConnection::connect(client.io(), dir.str() + "/" + std::string(200, 'x'));
    Events invalidations;
    connection->setInvalidationHandler([&] { invalidations.add(); });
    CallResult result;
    callInto(connection, "echo:reply:", Json::array(), result);
    connection->resume();
    ASSERT_TRUE(result.errors.waitFor(1));
    ASSERT_TRUE(invalidations.waitFor(1));
    EXPECT_EQ(result.lastError->code(), IpcErrors::invalid);
}

TEST_F(IpcConnectionTest, InvalidateFailsPendingCallsFiresOnceAndSilencesLateReplies) {
    listen();
    std::mutex held;
    // Keeping both replies unanswered holds both calls pending on the client until invalidate() is
    // called.
    std::vector<XPCReply> heldReplies;
    Events received;
    object->onCall = [&](const std::string&, const Json&, XPCReply reply) {
        std::lock_guard lock(held);
        heldReplies.push_back(std::move(reply));
        received.add();
    };
    auto connection = IpcConnection::connect(client.io(), path);
    Events invalidations, interruptions;
    std::atomic<int> eventsAfterInvalidation{0};
    std::atomic<bool> invalidated{false};
    connection->setInvalidationHandler([&] {
        invalidated = true;
        invalidations.add();
    });
    connection->setInterruptionHandler([&] { interruptions.add(); });
    connection->resume();
    CallResult a, b;
    callInto(connection, "hold:reply:", Json::array(), a);
    callInto(connection, "hold:reply:", Json::array(), b);
    // Both calls must reach the server first, so that invalidate() has two pending calls to fail.
    ASSERT_TRUE(received.waitFor(2));

    connection->invalidate();
    connection->invalidate();
    ASSERT_TRUE(invalidations.waitFor(1));
    {
        // The server answers now: too late, and harmless.
        std::lock_guard lock(held);
        // Answered only after the client has invalidated; these replies must reach no handler of
        // `a` or `b`.
        for (auto& r : heldReplies)
            r(Json::array({true}));
    }
    CallResult after;
    callInto(connection, "hold:reply:", Json::array(), after);
    ASSERT_TRUE(after.errors.waitFor(1));
    // Invalidating the client also ends the server side of the connection.
    ASSERT_TRUE(serverInvalidations.waitFor(1));
    // Runs after everything queued on the client thread, so any late reply delivered after
    // invalidation would be counted here.
    client.run([&] {
        if (invalidated && (a.replies.count() || b.replies.count()))
            ++eventsAfterInvalidation;
    });

    EXPECT_EQ(a.errors.count(), 1);
    EXPECT_EQ(b.errors.count(), 1);
    EXPECT_EQ(a.lastError->code(), IpcErrors::invalid);
    EXPECT_EQ(a.replies.count() + b.replies.count(), 0);
    EXPECT_EQ(invalidations.count(), 1);
    EXPECT_EQ(interruptions.count(), 0);
    EXPECT_EQ(eventsAfterInvalidation, 0);
    EXPECT_EQ(after.lastError->code(), IpcErrors::invalid);
}

TEST_F(IpcConnectionTest, RefusedPeerIsInvalidatedWithoutAnyOfItsMessagesBeingRead) {
    std::atomic<int> checks{0};
    std::atomic<int> callsSeenAtCheck{-1};
    admit = [&] {
        // Records how many calls the object had seen when admission was decided; 0 shows the call
        // sent before resume() was not read ahead of the check.
        callsSeenAtCheck = object->calls.load();
        ++checks;
        return false;
    };
    listen();
    object->onCall = [](const std::string&, const Json&, XPCReply reply) { reply(Json::array()); };
    auto connection = IpcConnection::connect(client.io(), path);
    Events invalidations, interruptions;
    connection->setInvalidationHandler([&] { invalidations.add(); });
    connection->setInterruptionHandler([&] { interruptions.add(); });
    CallResult result;
    callInto(connection, "echo:reply:", Json::array(), result);
    // Queued before resume() like the call; neither may reach the object, so oneways stays 0.
    connection->send("note:", Json::array());
    connection->resume();

    ASSERT_TRUE(result.errors.waitFor(1));
    ASSERT_TRUE(invalidations.waitFor(1));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(callsSeenAtCheck, 0);
    EXPECT_EQ(object->calls, 0);
    EXPECT_EQ(object->oneways, 0);
    EXPECT_EQ(result.lastError->code(), IpcErrors::invalid);
    EXPECT_EQ(interruptions.count(), 0);
    EXPECT_EQ(serverConnection(), nullptr);
}

TEST_F(IpcConnectionTest, ServerGoingAwayMidCallInterruptsAndTheNextCallConnectsAgain) {
    listen();
    Events received;
    object->onCall = [&](const std::string& selector, const Json&, XPCReply reply) {
        received.add();
        if (selector == "echo:reply:")
            reply(Json::array({"ok"}));
    };
    auto connection = IpcConnection::connect(client.io(), path);
    Events invalidations, interruptions;
    connection->setInvalidationHandler([&] { invalidations.add(); });
    connection->setInterruptionHandler([&] { interruptions.add(); });
    connection->resume();
    CallResult ok;
    callInto(connection, "echo:reply:", Json::array(), ok);
    ASSERT_TRUE(ok.replies.waitFor(1));

    // A call in flight when the server side closes.
    std::mutex held;
    // Keeps the "hang:reply:" call unanswered so it is in flight when the server side closes.
    XPCReply heldReply;
    object->onCall = [&](const std::string&, const Json&, XPCReply reply) {
        std::lock_guard lock(held);
        heldReply = std::move(reply);
        received.add();
    };
    CallResult midCall;
    callInto(connection, "hang:reply:", Json::array(), midCall);
    // Two: the earlier echo plus the held call.
    ASSERT_TRUE(received.waitFor(2));
    // Closing from the server side gives the client an interruption, not an invalidation, and
    // fails the pending call with IpcErrors::interrupted.
    serverConnection(0)->invalidate();

    ASSERT_TRUE(midCall.errors.waitFor(1));
    ASSERT_TRUE(interruptions.waitFor(1));
    EXPECT_EQ(midCall.lastError->code(), IpcErrors::interrupted);
    EXPECT_EQ(midCall.replies.count(), 0);
    EXPECT_EQ(invalidations.count(), 0);
    ASSERT_TRUE(serverInvalidations.waitFor(1));  // delivered on the server's own thread
    EXPECT_EQ(serverInvalidations.count(), 1);

    object->onCall = [](const std::string&, const Json&, XPCReply reply) {
        reply(Json::array({"again"}));
    };
    CallResult again;
    // The next call on the same client object opens a new connection, seen as a second admitted
    // server connection.
    callInto(connection, "echo:reply:", Json::array(), again);
    ASSERT_TRUE(again.replies.waitFor(1));
    EXPECT_EQ(again.lastReply, Json::array({"again"}));
    EXPECT_NE(serverConnection(1), nullptr);
    {
        std::lock_guard lock(held);
        // Drops the held reply under the same lock that the server-side handler used to store it.
        heldReply = nullptr;
    }
    connection->invalidate();
    client.settle();
}

TEST_F(IpcConnectionTest,
       ClientProcessDyingMidCallInvalidatesTheServerSideAndTheLateReplyIsHarmless) {
    std::mutex held;
    XPCReply heldReply;
    Events received;
    // Set before the server listens: the call that uses it comes through another process, an
    // order that ThreadSanitizer cannot see.
    object->onCall = [&](const std::string&, const Json&, XPCReply reply) {
        std::lock_guard lock(held);
        heldReply = std::move(reply);
        received.add();
    };
    listen();
    // The probe program lives in the build tree; it makes the call from a separate process so that
    // killing it ends the peer mid-call.
    const std::string probe = std::string(VELANTRIX_BINARY_DIR) + "/tests/velantrix_ipc_probe";
    ChildProgram child(probe, {probe, "call", path, "hang:reply:", "[]"});
    ASSERT_TRUE(received.waitFor(1));
    child.kill();
    ASSERT_TRUE(serverInvalidations.waitFor(1));
    {
        // Writing to a peer that is gone neither raises SIGPIPE nor fails loudly.
        std::lock_guard lock(held);
        heldReply(Json::array({true}));
    }
    // An empty task after the late reply lets anything it queued run before the count is checked.
    server.run([] {});
    EXPECT_EQ(serverInvalidations.count(), 1);
}

TEST_F(IpcConnectionTest, PeerThatNeverReadsIsInvalidatedWhileOneWaySendsReturnAtOnce) {
    IpcConnection::Options options;
    // Caps this connection's outgoing queue at 262144 bytes; 400 sends of 32768 bytes (about 12.5
    // MiB) exceed it by far.
    options.maxQueuedBytes = 256 * 1024;
    listen(options);
    // A raw client that connects and never reads a byte.
    LocalStreamSocket raw;
    ASSERT_EQ(raw.open().value, 0);
    ASSERT_EQ(raw.connect(path).value, 0);
    // The raw socket does not wait for admission, so wait until the accept check has recorded the
    // server side.
    ASSERT_TRUE(eventually([&] { return serverConnection() != nullptr; }));
    auto connection = serverConnection();

    const std::string chunk(32 * 1024, 'x');
    // Far more than the socket buffers and the queue's cap together.
    for (int i = 0; i < 400; ++i)
        connection->send("statusChanged:", Json::array({chunk}));
    ASSERT_TRUE(serverInvalidations.waitFor(1));
    // Sends after invalidation must return and must not end the connection a second time.
    for (int i = 0; i < 10; ++i)
        connection->send("statusChanged:", Json::array({chunk}));
    server.run([] {});
    EXPECT_EQ(serverInvalidations.count(), 1);
    raw.close();
}

// Prefixes a 4-byte big-endian length: a 3-byte body "{x}" becomes 00 00 00 03 followed by the
// body.
std::string framed(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string bytes{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return bytes + body;
}

TEST_F(IpcConnectionTest, HostileOrMalformedFrameInvalidatesOnlyThatConnection) {
    listen();
    object->onCall = [](const std::string&, const Json& args, XPCReply reply) { reply(args); };
    // 100000 opening brackets and then as many closing ones, 200000 characters in all.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Row {
        const char* what;
        std::string bytes;
    };
    // The first row is only a length prefix, 0x01000000 = 16777216 in framed's byte order, with no
    // body following it.
    const Row rows[] = {
        {"announced length over the frame limit", std::string("\x01\x00\x00\x00", 4)},
        {"not JSON", framed("{x}")},
        {"unknown kind", framed(R"({"kind":"what"})")},
        {"kind not text", framed(R"({"kind":7})")},
        {"top level not an object", framed(R"([{"kind":"call"}])")},
        {"reply without id", framed(R"({"kind":"reply"})")},
        {"call without id", framed(R"({"kind":"call","sel":"echo:reply:","args":[]})")},
        {"id as text", framed(R"({"kind":"call","id":"1","sel":"echo:reply:","args":[]})")},
        {"negative id", framed(R"({"kind":"call","id":-1,"sel":"echo:reply:","args":[]})")},
        {"fractional id", framed(R"({"kind":"reply","id":1.5,"args":[]})")},
        {"call without selector", framed(R"({"kind":"call","id":1,"args":[]})")},
        {"selector not text", framed(R"({"kind":"call","id":1,"sel":[],"args":[]})")},
        {"one-way without selector", framed(R"({"kind":"oneway","args":[]})")},
        {"invalid UTF-8", framed("{\"kind\":\"call\xff\"}")},
        {"arguments nested 100000 deep",
         framed(R"({"kind":"call","id":1,"sel":"echo:reply:","args":)" + deep + "}")},
        {"key nested 100000 deep", framed(R"({"kind":"call","id":1,"x":)" + deep + "}")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Taken before connecting, so an invalidation that comes quickly is still counted against
        // this row.
        const int before = serverInvalidations.count();
        LocalStreamSocket raw;
        ASSERT_EQ(raw.open().value, 0);
        ASSERT_EQ(raw.connect(path).value, 0);
        ASSERT_EQ(raw.write(row.bytes.data(), row.bytes.size()).value,
                  static_cast<long>(row.bytes.size()));
        EXPECT_TRUE(serverInvalidations.waitFor(before + 1));
        raw.close();
    }
    // No row, not even the nested ones with a valid selector, reached the exported object.
    EXPECT_EQ(object->calls, 0);
    // The process and its other peers are untouched.
    auto connection = IpcConnection::connect(client.io(), path);
    connection->resume();
    CallResult echo;
    callInto(connection, "echo:reply:", Json::array({"still here"}), echo);
    ASSERT_TRUE(echo.replies.waitFor(1));
    connection->invalidate();
    client.settle();
}

TEST_F(IpcConnectionTest, AHandlerThatThrowsClosesItsOwnConnectionOnlyAndIsLogged) {
    ScopedLogCapture capture;
    listen();
    object->onCall = [](const std::string& selector, const Json& args, XPCReply reply) {
        if (selector == "boom:reply:")
            throw std::runtime_error("handler exploded");
        reply(args);
    };
    auto victim = IpcConnection::connect(client.io(), path);
    // The server side closes: an interruption for the client.
    Events victimInterrupted;
    victim->setInterruptionHandler([&] { victimInterrupted.add(); });
    victim->resume();
    auto bystander = IpcConnection::connect(client.io(), path);
    bystander->resume();
    CallResult warmUp;
    callInto(bystander, "echo:reply:", Json::array(), warmUp);
    // The bystander is proven connected before the victim's call, so its survival below means
    // something.
    ASSERT_TRUE(warmUp.replies.waitFor(1));

    CallResult boom;
    callInto(victim, "boom:reply:", Json::array(), boom);
    ASSERT_TRUE(boom.errors.waitFor(1));
    ASSERT_TRUE(victimInterrupted.waitFor(1));
    EXPECT_EQ(boom.lastError->code(), IpcErrors::interrupted);
    ASSERT_TRUE(serverInvalidations.waitFor(1));
    EXPECT_TRUE(capture.sink().contains("handler exploded"));

    // A reply handler on the client side that throws ends that client connection, not the
    // process.
    Events bystanderInvalidated;
    bystander->setInvalidationHandler([&] { bystanderInvalidated.add(); });
    // The exception is thrown on the client thread from a reply callback; the test expects it to
    // invalidate only `bystander`.
    bystander->call(
        "echo:reply:", Json::array(), [](Json) { throw std::runtime_error("reply handler"); },
        [](const DomainError&) {});
    ASSERT_TRUE(bystanderInvalidated.waitFor(1));

    // A fresh connection still works, so neither exception ended the process or the listener.
    auto next = IpcConnection::connect(client.io(), path);
    next->resume();
    CallResult echo;
    callInto(next, "echo:reply:", Json::array({1}), echo);
    ASSERT_TRUE(echo.replies.waitFor(1));
    next->invalidate();
    client.settle();
}

TEST_F(IpcConnectionTest, FramesLongerThanOneReadPieceArriveWholeOneAfterAnother) {
    listen();
    object->onCall = [](const std::string&, const Json& args, XPCReply reply) { reply(args); };
    auto connection = IpcConnection::connect(client.io(), path);
    connection->resume();
    // 200 KiB and 70 KiB bodies span several read pieces; the small one after them must be read
    // from a clean buffer.
    const std::vector<std::string> texts = {std::string(200 * 1024, 'a'),
                                            std::string(70 * 1024, 'b'), "c"};
    for (const auto& text : texts) {
        CallResult result;
        callInto(connection, "echo:reply:", Json::array({text}), result);
        ASSERT_TRUE(result.replies.waitFor(1));
        // lastReply is written under this mutex on the client thread, so it is read under it too.
        std::lock_guard lock(result.mutex);
        EXPECT_EQ(result.lastReply, Json::array({text}));
    }
    connection->invalidate();
    client.settle();
}

TEST_F(IpcConnectionTest, APeerThatAnnouncesALargeFrameAndHangsUpIsInvalidated) {
    listen();
    const int before = serverInvalidations.count();
    LocalStreamSocket raw;
    ASSERT_EQ(raw.open().value, 0);
    ASSERT_EQ(raw.connect(path).value, 0);
    // 12 bytes: the prefix 00 ff ff ff announces 16777215 bytes, followed by 8 bytes of body. The
    // socket is then closed before the rest is sent.
    const std::string bytes("\x00\xff\xff\xff{\"kind\"", 12);
    ASSERT_EQ(raw.write(bytes.data(), bytes.size()).value, static_cast<long>(bytes.size()));
    raw.close();
    EXPECT_TRUE(serverInvalidations.waitFor(before + 1));
    EXPECT_EQ(object->calls, 0);
}

TEST_F(IpcConnectionTest, OneWayMessagesArriveInOrderAndReachTheExportedObject) {
    listen();
    object->onCall = [](const std::string&, const Json& args, XPCReply reply) { reply(args); };
    auto connection = IpcConnection::connect(client.io(), path);
    connection->resume();
    for (int i = 0; i < 50; ++i)
        connection->send("note:", Json::array({i}));
    // Sent after the 50 one-way messages on the same connection; its reply is taken as proof that
    // all of them were handled first.
    CallResult fence;
    callInto(connection, "echo:reply:", Json::array(), fence);
    ASSERT_TRUE(fence.replies.waitFor(1));
    EXPECT_EQ(object->oneways, 50);
    connection->invalidate();
    client.settle();
}

}  // namespace
}  // namespace velantrix::testing
