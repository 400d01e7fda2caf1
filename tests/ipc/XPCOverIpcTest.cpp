/*
 * Checks that helper and daemon protocol calls travel over a local-socket IPC connection intact,
 * and how socket endpoints and listeners are set up. Two fakes stand behind the exported objects:
 * FakeHelper answers with fixed values, and RecordingDaemon also records what placeHold received.
 * The fixture binds a listener on the IoThread's loop, and its accept check attaches the exported
 * object to every connection it accepts; it then connects a client that the proxies talk through.
 * Each reply adds to an Events counter, and each waitFor argument matches the number of replies
 * its test expects. The IpcEndpoint and IpcListener tests check paths, modes, groups and server
 * uids taken from the environment, adopting a socket that is already listening, replacing stale
 * sockets and refusing busy ones.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "platform/LocalSocket.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "platform/testing/TestListener.hpp"
#include "tests/ipc/IpcFixture.hpp"

namespace velantrix::testing {
namespace {

// Answers every call at once; only setSleepBlocked(true) fails, with domain, code 7 and a
// description, so the test can check all three come back intact.
class FakeHelper final : public HelperXPCProtocol {
  public:
    // Both branches reply false, so only the error tells them apart.
    void setSleepBlocked(bool blocked,
                         std::function<void(bool, std::optional<DomainError>)> reply) override {
        if (blocked)
            reply(false, DomainError("Velantrix.Helper.SleepBlocker", 7, "lid switch refused"));
        else
            reply(false, std::nullopt);
    }
    void sleepBlockedState(std::function<void(bool)> reply) override { reply(true); }
    void version(std::function<void(std::string)> reply) override { reply("1.11.0"); }
    void handOverSleepBlock(BlockReply reply) override { reply(true, std::nullopt); }
};

// Keeps placeHold's last arguments in public fields so the test sees what the server side decoded,
// and refuses the hold with a message instead of a key.
class RecordingDaemon final : public DaemonXPCProtocol {
  public:
    std::optional<std::string> reason, tool;
    // Starts at 0, so a NaN here afterwards can only have come through the call.
    double ttl = 0;
    void status(DataReply reply) override { reply(XPCData{'{', '}'}, std::nullopt); }
    void subscribe(DataReply reply) override { reply(std::nullopt, std::nullopt); }
    void forceReleaseAll(BoolReply reply) override { reply(true); }
    // True only for the exact key "codex:1", so a true reply shows the string arrived unchanged.
    void releaseAssertion(std::string key, BoolReply reply) override { reply(key == "codex:1"); }
    void setPaused(bool, BoolReply reply) override { reply(true); }
    void placeHold(std::optional<std::string> r, double t, std::optional<std::string> k,
                   std::function<void(std::optional<std::string>, std::optional<std::string>)>
                       reply) override {
        reason = r;
        ttl = t;
        tool = k;
        // Absent key, present message: the client must get back an empty optional and a string
        // holding a non-ASCII dash.
        reply(std::nullopt, "Velantrix is paused — resume it first.");
    }
    void reloadSettings(BoolReply reply) override { reply(true); }
    void version(std::function<void(std::string)> reply) override { reply("1.11.0"); }
    void consumeAwaySummary(DataReply reply) override { reply(std::nullopt, std::nullopt); }
};

// io is declared first, so it is destroyed after the listener and connection that were made on its
// loop.
class XPCOverIpcTest : public ::testing::Test {
  protected:
    IoThread io;
    TempDir dir;
    // Built from dir, which is declared above it and so is initialised first.
    std::string path = dir.str() + "/s.sock";
    std::shared_ptr<IpcListener> listener;
    std::shared_ptr<XPCExportedObject> exported;
    std::shared_ptr<IpcConnection> connection;

    // The listener is bound and resumed inside io.run, and the client connects only after that
    // call; the accept check accepts every connection by returning true and gives each one the
    // same exported object.
    void serve(std::shared_ptr<XPCExportedObject> object) {
        exported = std::move(object);
        io.run([&] {
            listener = IpcListener::bind(io.io(), path, 0600);
            listener->setAcceptCheck([this](const std::shared_ptr<IpcConnection>& c) {
                c->setExportedObject(exported);
                return true;
            });
            listener->resume();
        });
        connection = IpcConnection::connect(io.io(), path);
        connection->resume();
    }
    // The client is invalidated before the listener is stopped on the loop thread; settle then
    // runs before the members are destroyed.
    void TearDown() override {
        if (connection)
            connection->invalidate();
        io.run([&] {
            if (listener)
                listener->stop();
        });
        io.settle();
    }
};

// All five calls go out before any wait, so the replies share one connection concurrently.
TEST_F(XPCOverIpcTest, HelperProtocolCarriesStateAndErrorsBothWays) {
    serve(exportHelperXPC(std::make_shared<FakeHelper>()));
    Events done, errors;
    // Counts connection-level errors; none may arrive.
    HelperXPCProxy proxy(connection, [&](const DomainError&) { errors.add(); });
    // The starting values are the opposites of the expected ones, so a reply that never wrote them
    // fails the checks.
    bool blockedReply = true;
    std::optional<DomainError> blockError;
    // Preset to an error, so only a decoded empty optional clears it.
    std::optional<DomainError> unblockError = DomainError("x", 1, "y");
    bool state = false;
    std::string version;
    proxy.setSleepBlocked(true, [&](bool b, std::optional<DomainError> e) {
        blockedReply = b;
        blockError = e;
        done.add();
    });
    proxy.setSleepBlocked(false, [&](bool, std::optional<DomainError> e) {
        unblockError = e;
        done.add();
    });
    proxy.sleepBlockedState([&](bool b) {
        state = b;
        done.add();
    });
    proxy.version([&](std::string v) {
        version = v;
        done.add();
    });
    bool handedOver = false;
    proxy.handOverSleepBlock([&](bool b, std::optional<DomainError> e) {
        handedOver = b && !e;
        done.add();
    });
    ASSERT_TRUE(done.waitFor(5));
    EXPECT_FALSE(blockedReply);
    ASSERT_TRUE(blockError);
    EXPECT_TRUE(blockError->is("Velantrix.Helper.SleepBlocker", 7));
    EXPECT_EQ(blockError->description(), "lid switch refused");
    EXPECT_FALSE(unblockError);
    EXPECT_TRUE(state);
    EXPECT_EQ(version, "1.11.0");
    EXPECT_TRUE(handedOver);
    EXPECT_EQ(errors.count(), 0);
}

// Checks absent optionals, raw bytes and a NaN double in both directions.
TEST_F(XPCOverIpcTest, DaemonProtocolCarriesAbsentValuesDataAndNonFiniteDoubles) {
    auto daemon = std::make_shared<RecordingDaemon>();
    serve(exportDaemonXPC(daemon));
    Events done;
    DaemonXPCProxy proxy(connection, [](const DomainError&) {});
    std::optional<XPCData> status;
    // key starts as "unset", so EXPECT_FALSE(key) proves an empty optional came back.
    std::optional<std::string> key = "unset", error;
    bool released = false;
    proxy.status([&](std::optional<XPCData> d, std::optional<DomainError>) {
        status = d;
        done.add();
    });
    // Sends no reason and a NaN ttl; standard JSON has no literal for NaN, so the encoding must
    // carry it another way.
    proxy.placeHold(std::nullopt, std::nan(""), "mcp",
                    [&](std::optional<std::string> k, std::optional<std::string> e) {
                        key = k;
                        error = e;
                        done.add();
                    });
    proxy.releaseAssertion("codex:1", [&](bool r) {
        released = r;
        done.add();
    });
    ASSERT_TRUE(done.waitFor(3));
    EXPECT_EQ(status, (XPCData{'{', '}'}));
    EXPECT_FALSE(key);
    EXPECT_EQ(error, "Velantrix is paused — resume it first.");
    EXPECT_TRUE(released);
    EXPECT_FALSE(daemon->reason);
    EXPECT_EQ(daemon->tool, "mcp");
    // NaN never compares equal to itself, so isnan is used in place of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(daemon->ttl));
}

// Bypasses the proxy and sends a string where setSleepBlocked takes a bool; the server must answer
// with an error in xpc::errorDomain.
TEST_F(XPCOverIpcTest, MalformedArgumentsAreAnsweredWithAnErrorNotACrash) {
    serve(exportHelperXPC(std::make_shared<FakeHelper>()));
    Events errors;
    std::optional<DomainError> last;
    connection->call(
        std::string(HelperXPCProtocol::setSleepBlockedSelector), json::Json::array({"yes"}),
        [](json::Json) {},
        [&](const DomainError& e) {
            last = e;
            errors.add();
        });
    ASSERT_TRUE(errors.waitFor(1));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->domain(), xpc::errorDomain);
}

TEST(IpcEndpointTest, ServiceNamesMapToTheirSocketsAndTheEnvironmentMovesThem) {
    // Both overrides are cleared first, so values in the runner's environment cannot change the
    // results.
    ScopedEnv helperOverride("VELANTRIX_HELPER_SOCKET", std::nullopt);
    ScopedEnv daemonOverride("VELANTRIX_DAEMON_SOCKET", std::nullopt);
    TempDir dir;
    const std::string run = dir.str() + "/run";
    std::filesystem::create_directory(run);
    // Only the owner may enter (0700); this is the kind of runtime folder the daemon's socket is
    // put in.
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    ScopedEnv runtime("XDG_RUNTIME_DIR", run);
    ScopedEnv data("XDG_DATA_HOME", dir.str() + "/data");
    auto helper = ipcEndpoint("morvane.velantrix.helper");
    // The helper's path stays under /run whatever XDG_RUNTIME_DIR says.
    EXPECT_EQ(helper.path, "/run/morvane.velantrix.helper.sock");
    // The kernel keeps out whoever is not in the group, once an install made it.
    if (::getgrnam("velantrix") != nullptr) {
        EXPECT_EQ(helper.mode, 0660u);
        EXPECT_EQ(helper.group, "velantrix");
    } else {
        EXPECT_EQ(helper.mode, 0666u);
        EXPECT_EQ(helper.group, "");
    }
    auto daemon = ipcEndpoint("morvane.velantrix.daemon");
    EXPECT_EQ(daemon.path, run + "/morvane.velantrix.daemon.sock");
    EXPECT_EQ(daemon.mode, 0600u);
    {
        // With no runtime folder, the daemon falls back to XDG_DATA_HOME plus "Velantrix".
        ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(ipcEndpoint("morvane.velantrix.daemon").path,
                  dir.str() + "/data/Velantrix/morvane.velantrix.daemon.sock");
    }
    {
        // A runtime folder others may write to is no place for the socket: any of them could
        // take its name first or move it aside.
        const std::string shared = dir.str() + "/shared";
        std::filesystem::create_directory(shared);
        // all plus the sticky bit is 01777, the same mode as /tmp.
        std::filesystem::permissions(
            shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
        ScopedEnv sharedRuntime("XDG_RUNTIME_DIR", shared);
        EXPECT_EQ(ipcEndpoint("morvane.velantrix.daemon").path,
                  dir.str() + "/data/Velantrix/morvane.velantrix.daemon.sock");
    }
    // Moving the helper's socket leaves the daemon's path alone, as the last check shows.
    ScopedEnv moved("VELANTRIX_HELPER_SOCKET", "/tmp/h.sock");
    EXPECT_EQ(ipcEndpoint("morvane.velantrix.helper").path, "/tmp/h.sock");
    // Moved for a test or a run by hand: open to every local user, as without the group.
    EXPECT_EQ(ipcEndpoint("morvane.velantrix.helper").mode, 0666u);
    EXPECT_EQ(ipcEndpoint("morvane.velantrix.helper").group, "");
    EXPECT_EQ(ipcEndpoint("morvane.velantrix.daemon").path, run + "/morvane.velantrix.daemon.sock");
}

// The helper is believed only when it runs as root; where the environment moves its socket (a
// test, a run by hand) it may name another user, and nowhere else.
TEST(IpcEndpointTest, TheHelpersServerIsRootUnlessAMovedSocketNamesAnotherUser) {
    // VELANTRIX_HELPER_UID counts only when the socket is moved and the value is a plain decimal
    // in range; empty, "12ab", "-1" and "99999999999" (more than 32 bits) all give 0.
    ScopedEnv helperOverride("VELANTRIX_HELPER_SOCKET", std::nullopt);
    const struct {
        std::optional<std::string> socket;
        std::optional<std::string> uid;
        std::uint32_t expected;
    } cases[] = {
        {std::nullopt, std::nullopt, 0},
        {std::nullopt, "1000", 0},  // the real socket is root's, whatever the environment says
        {"/tmp/h.sock", std::nullopt, 0},
        {"/tmp/h.sock", "65534", 65534},
        {"/tmp/h.sock", "", 0},
        {"/tmp/h.sock", "12ab", 0},
        {"/tmp/h.sock", "-1", 0},
        {"/tmp/h.sock", "99999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket.value_or("-") + " / " + c.uid.value_or("-"));
        ScopedEnv socket("VELANTRIX_HELPER_SOCKET", c.socket);
        ScopedEnv uid("VELANTRIX_HELPER_UID", c.uid);
        EXPECT_EQ(ipcEndpoint("morvane.velantrix.helper").serverUid, c.expected);
    }
    // The daemon's endpoint names no expected server uid.
    EXPECT_EQ(ipcEndpoint("morvane.velantrix.daemon").serverUid, std::nullopt);
}

}  // namespace
}  // namespace velantrix::testing

namespace velantrix::testing {
namespace {

TEST(IpcListenerTest, AdoptsAListeningSocketHandedOverAndServesOnIt) {
    IoThread io;
    TempDir dir;
    const std::string path = dir.str() + "/activated.sock";
    // What systemd would hand over: a bound, listening socket.
    const int fd = TestListener(path).releaseListening();
    std::shared_ptr<IpcListener> listener;
    io.run([&] {
        listener = IpcListener::adopt(io.io(), fd);
        listener->setAcceptCheck([](const std::shared_ptr<IpcConnection>& c) {
            c->setExportedObject(exportHelperXPC(std::make_shared<FakeHelper>()));
            return true;
        });
        listener->resume();
    });
    // The path is read back from the adopted socket itself, since adopt was given only an fd.
    EXPECT_EQ(listener->path(), path);
    auto connection = IpcConnection::connect(io.io(), path);
    connection->resume();
    Events done;
    std::string version;
    // Any connection error fails the test and shows its description.
    HelperXPCProxy(connection, [](const DomainError& e) {
        ADD_FAILURE() << e.description();
    }).version([&](std::string v) {
        version = v;
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(version, "1.11.0");
    connection->invalidate();
    io.run([&] { listener->stop(); });
    io.settle();
}

// Nothing pending on the loop keeps a listener: the owner's release ends it there and then, so
// its end (which settles its caller checks' threads) comes before the loop's.
TEST(IpcListenerTest, AListenerItsOwnerLetsGoOfEndsAndTakesNobodyAnyMore) {
    IoThread io;
    TempDir dir;
    const std::string path = dir.str() + "/let-go.sock";
    std::weak_ptr<IpcListener> gone;
    // Only the weak pointer leaves the lambda, so the listener's one owner is released when it
    // returns.
    io.run([&] {
        auto listener = IpcListener::bind(io.io(), path, 0600);
        listener->setAcceptCheck([](const std::shared_ptr<IpcConnection>&) { return true; });
        listener->resume();
        EXPECT_TRUE(localSocketListening(path));
        gone = listener;
    });
    io.settle();
    EXPECT_TRUE(gone.expired());
    EXPECT_FALSE(localSocketListening(path));
}

TEST(IpcListenerTest, RefusesAPathWhereAnotherListenerAnswersAndReplacesAStaleSocket) {
    IoThread io;
    TempDir dir;
    const std::string path = dir.str() + "/busy.sock";
    auto first = IpcListener::bind(io.io(), path, 0600);
    // A second bind throws while the first listener still answers on the path.
    EXPECT_THROW(IpcListener::bind(io.io(), path, 0600), std::runtime_error);
    first.reset();  // the file stays behind, nobody answers on it
    EXPECT_NO_THROW(IpcListener::bind(io.io(), path, 0600));
    // The socket file gets the service's mode, whatever the file-creation mask.
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
    // Mode 0666 must also reach the file, not only the stricter 0600.
    auto open = IpcListener::bind(io.io(), dir.str() + "/open.sock", 0666);
    EXPECT_EQ(std::filesystem::status(dir.str() + "/open.sock").permissions(),
              std::filesystem::perms(0666));
    dir.write("plain-file", "x");
    // A file that is not a socket is never replaced.
    EXPECT_THROW(IpcListener::bind(io.io(), dir.str() + "/plain-file", 0600), std::runtime_error);
}

// A server that listens but takes nobody (its loop held up, or a socket someone planted) with
// every place of its queue taken: binding there is refused at once, not after the server takes
// someone, which may be never.
TEST(IpcListenerTest, BindingWhereAServerListensWithAFullQueueIsRefusedAtOnce) {
    TempDir dir;
    const std::string path = dir.str() + "/stalled.sock";
    TestListener stalled(path);
    std::vector<std::unique_ptr<LocalStreamSocket>> waiting;
    // Connects until the backlog is full; at most 100000 sockets are tried before the test fails.
    for (;;) {
        auto socket = std::make_unique<LocalStreamSocket>();
        ASSERT_EQ(socket->open().value, 0);
        socket->setTimeouts(0.01, 0);  // a connect that would wait fails instead
        const SystemCallResult connected = socket->connect(path);
        if (connected.value != 0) {
            // On a local stream socket, a full backlog makes the connect fail with EAGAIN.
            ASSERT_EQ(connected.error, EAGAIN);
            break;
        }
        waiting.push_back(std::move(socket));
        ASSERT_LT(waiting.size(), 100000u);
    }

    // Bind runs in a child process so that a bind that hangs can be killed; the child exits 0 if
    // refused and 1 if it bound.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        asio::io_context io;
        try {
            IpcListener::bind(io, path, 0600);
        } catch (const std::runtime_error&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = -1;
    // Polls up to 1000 times every 10 ms, about 10 seconds, before treating the child as stuck.
    for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "binding waited for a server that takes nobody";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bound over a listening server";
}

TEST(IpcListenerTest, AnEndpointsGroupOwnsTheSocketFromItsCreation) {
    IoThread io;
    TempDir dir;
    // An unknown group throws before any root check, so this part runs for every user.
    EXPECT_THROW(
        IpcListener::bind(io.io(), IpcEndpoint{dir.str() + "/a.sock", 0660, "no-such-group-here"}),
        std::runtime_error);
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a socket to another group takes root";
    const group* other = ::getgrnam("nogroup");
    if (other == nullptr)
        GTEST_SKIP() << "no group \"nogroup\" on this system";
    const std::string path = dir.str() + "/grouped.sock";
    auto listener = IpcListener::bind(io.io(), IpcEndpoint{path, 0660, "nogroup"});
    struct stat made {};
    ASSERT_EQ(::lstat(path.c_str(), &made), 0);
    EXPECT_EQ(made.st_gid, other->gr_gid);
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    EXPECT_EQ(made.st_mode & 07777, 0660u);
    // Only the socket: this thread's own files are the process's group again.
    const std::string after = dir.write("after", "x");
    ASSERT_EQ(::lstat(after.c_str(), &made), 0);
    EXPECT_EQ(made.st_gid, ::getegid());
}

}  // namespace
}  // namespace velantrix::testing
