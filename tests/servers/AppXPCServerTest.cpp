// The app service on a real socket, reached by real IPC clients, over a recording coordinator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "VelantrixDaemon/servers/AppXPCServer.hpp"
#include "platform/AsioScheduler.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/linux/ProcCodeIdentitySource.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ScopedUmask.hpp"
#include "shared/model/CLIFraming.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FakeDaemonOperations.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

using namespace std::chrono_literals;
using DataAnswer = std::pair<std::optional<XPCData>, std::optional<DomainError>>;
using HoldAnswer = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Every peer has the identity the test gives it.
class FixedIdentities final : public CodeIdentitySource {
  public:
    // The peer name given here is what every connecting process is reported as, so a test picks
    // whether the server's caller check passes by picking this string.
    explicit FixedIdentities(std::string peer) : peer_(std::move(peer)) {}
    // The process argument is ignored and the second field is always empty, so the server's
    // decision can rest only on the name.
    CodeIdentity identityOf(const PeerProcess&) const override { return {peer_, std::nullopt}; }
    // The first test expects a peer reporting exactly this name to be served, while
    // "VelantrixDaemonX" and "Velantrix" are refused, so the match is on the whole name and not a
    // prefix.
    CodeIdentity ownIdentity() const override { return {"VelantrixDaemon", std::nullopt}; }

  private:
    std::string peer_;
};

// Every peer is trusted, but only once the test lets the check finish: a peer whose files are slow
// to read.
class SlowIdentities final : public CodeIdentitySource {
  public:
    // Runs on whatever thread the server checks peers on. It flags that it has started, then
    // blocks until release() is called, so a test can watch a check that is still in progress.
    CodeIdentity identityOf(const PeerProcess&) const override {
        // Set before blocking, so checking() turns true only once a check is actually underway.
        checking_ = true;
        // A shared_future can be waited on from this const method; every waiting call returns once
        // release() sets the promise.
        released_.wait();
        return {"morvane.velantrix.app", std::nullopt};
    }
    CodeIdentity ownIdentity() const override { return {"VelantrixDaemon", std::nullopt}; }
    bool checking() const { return checking_; }
    // Setting the promise a second time would throw std::future_error, so each SlowIdentities is
    // released once.
    void release() { release_.set_value(); }

  private:
    // Mutable because identityOf is const, and atomic because it is written on the checking thread
    // and read on the test thread.
    mutable std::atomic<bool> checking_{false};
    std::promise<void> release_;
    // Initialised after release_ because of declaration order, so get_future is called on a
    // promise that already exists; swapping the two fields would break that.
    std::shared_future<void> released_ = release_.get_future().share();
};

// An io_context run on a thread of its own until the object goes.
struct LoopThread {
    asio::io_context io;
    // The guard keeps io.run() from returning while the queue is empty, so work posted later is
    // still run.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // Declared last so the thread starts only after io and the guard exist.
    std::thread thread{[this] { io.run(); }};
    ~LoopThread() { stop(); }
    // A second call returns at once because the thread is no longer joinable, so the destructor
    // after an explicit stop does nothing.
    void stop() {
        if (!thread.joinable())
            return;
        work.reset();
        // stop() makes run() return even with handlers still queued; posted work that has not run
        // yet is dropped.
        io.stop();
        thread.join();
    }
};

template <typename T>
T await(std::future<T>& future) {
    // Every wait is bounded at 20 seconds, so a lost reply fails the test with "no answer" instead
    // of hanging the suite.
    if (future.wait_for(20s) != std::future_status::ready)
        throw std::runtime_error("no answer");
    // get() rethrows an exception stored in the promise. This is how ask turns a DomainError from
    // the proxy's error handler into a thrown DomainError.
    return future.get();
}

// What the app receives.
class StatusRecorder final : public AppXPCProtocol {
  public:
    // Called on the client's loop thread for each push. The payload is decoded and appended under
    // the mutex because the test thread reads the list at the same time.
    void statusChanged(XPCData status) override {
        std::lock_guard lock(mutex_);
        received_.push_back(DaemonStatus::decode(std::string(status.begin(), status.end())));
    }
    // Returns a copy, so callers can inspect it without holding the lock.
    std::vector<DaemonStatus> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<DaemonStatus> received_;
};

// A desktop app: one IPC connection, serving statusChanged:.
class AppClient {
  public:
    // Members are initialised in declaration order, so loop_ is already running when connect uses
    // its io_context.
    explicit AppClient(const std::string& socket)
        : recorder_(std::make_shared<StatusRecorder>()),
          connection_(IpcConnection::connect(loop_.io, socket)) {
        // The recorder is exported and the invalidation handler installed before resume().
        connection_->setExportedObject(exportAppXPC(recorder_));
        connection_->setInvalidationHandler([this] { invalidated_ = true; });
        connection_->resume();
    }
    // The connection is invalidated while its loop still runs; the loop thread is then joined
    // before the members are destroyed.
    ~AppClient() {
        connection_->invalidate();
        loop_.stop();
    }

    // Sends one call through a proxy whose error handler fails the answer.
    template <typename T, typename Send>
    T ask(Send send) {
        // Shared by the reply callback and the proxy's error handler; whichever fires sets the
        // value or the exception that await returns or throws.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        DaemonXPCProxy proxy(connection_, [promise](const DomainError& error) {
            promise->set_exception(std::make_exception_ptr(error));
        });
        send(proxy, [promise](T value) { promise->set_value(std::move(value)); });
        // Blocks the test thread for up to 20 seconds while the reply arrives on the client's loop
        // thread.
        return await(future);
    }
    // Takes any DataReply method (status, subscribe, consumeAwaySummary) and packs both reply
    // halves into a pair. An error carried in the reply comes back as data; only the proxy's own
    // error handler makes ask throw.
    DataAnswer askData(void (DaemonXPCProtocol::*method)(DaemonXPCProtocol::DataReply)) {
        return ask<DataAnswer>([&](DaemonXPCProxy& proxy, auto answer) {
            (proxy.*
             method)([answer](std::optional<XPCData> data, std::optional<DomainError> error) {
                answer({data, error});
            });
        });
    }
    std::string version() {
        return ask<std::string>([](DaemonXPCProxy& p, auto answer) { p.version(answer); });
    }

    std::vector<DaemonStatus> received() const { return recorder_->received(); }
    bool invalidated() const { return invalidated_; }

  private:
    LoopThread loop_;
    std::shared_ptr<StatusRecorder> recorder_;
    std::shared_ptr<IpcConnection> connection_;
    std::atomic<bool> invalidated_{false};
};

// Only the generation is set, so tests tell statuses apart by it alone.
DaemonStatus statusOf(std::uint64_t generation) {
    DaemonStatus status;
    status.generation = generation;
    return status;
}

// A reply error counts as a non-fatal failure. Missing data throws, so decode never sees an absent
// payload.
DaemonStatus decodedStatus(const DataAnswer& answer) {
    EXPECT_FALSE(answer.second);
    if (!answer.first)
        throw std::runtime_error("no status data");
    return DaemonStatus::decode(std::string(answer.first->begin(), answer.first->end()));
}

// Members are destroyed in reverse order: server first, then broadcaster, daemon, scheduler and
// mainLoop. TearDown stops the main loop before any of them goes.
class AppXPCServerTest : public ::testing::Test {
  protected:
    ScopedLogCapture logs;
    TempDir dir;
    // Each test gets its own socket path inside a fresh temporary directory.
    std::string socket = dir.str() + "/daemon.sock";
    LoopThread mainLoop;
    AsioScheduler scheduler{mainLoop.io};
    FakeDaemonOperations daemon;
    StatusBroadcaster broadcaster;
    std::unique_ptr<AppXPCServer> server;

    void TearDown() override {
        // The main loop goes first: nothing of the server runs while it is taken apart.
        mainLoop.stop();
    }

    // Runs f on the main loop and waits for its result.
    template <typename F>
    auto onMainLoop(F f) {
        // f runs on the main loop, the thread the server works on. The future carries f's result,
        // or its exception, back to the test thread.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto future = task.get_future();
        asio::post(mainLoop.io, [&task] { task(); });
        return await(future);
    }
    void start(std::shared_ptr<const CodeIdentitySource> identities,
               std::size_t outboundLimit = AppXPCServer::kOutboundLimitBytes) {
        AppXPCServer::Options options;
        // The socket path and the mode 0600 that the umask test checks.
        options.endpoint = {socket, 0600};
        options.identities = std::move(identities);
        options.outboundLimitBytes = outboundLimit;
        server = std::make_unique<AppXPCServer>(mainLoop.io, scheduler, daemon, broadcaster,
                                                std::move(options));
        // start() runs on the main loop, like the rest of the server's work.
        onMainLoop([&] { server->start(); });
    }
    void startTrusting(std::size_t outboundLimit = AppXPCServer::kOutboundLimitBytes) {
        start(std::make_shared<FixedIdentities>("morvane.velantrix.app"), outboundLimit);
    }

    std::size_t subscribers() {
        // Read on the main loop because the broadcaster is used there.
        return onMainLoop([&] { return broadcaster.subscriberCount(); });
    }
    void broadcast(const DaemonStatus& status) {
        onMainLoop([&] { broadcaster.broadcast(status); });
    }
};

// Each case builds a fresh server and client. The empty releasedKeys at the end shows that no
// request from any case reached a release.
TEST_F(AppXPCServerTest, OnlyPeersTheCallerCheckTrustsAreServed) {
    struct Case {
        const char* peer;
        bool served;
    };
    for (const Case& c : {Case{"morvane.velantrix.app", true}, Case{"VelantrixDaemon", true},
                          Case{"VelantrixDaemonX", false}, Case{"Velantrix", false}}) {
        SCOPED_TRACE(c.peer);
        ::unlink(socket.c_str());
        start(std::make_shared<FixedIdentities>(c.peer));
        AppClient app(socket);
        if (c.served) {
            EXPECT_EQ(app.version(), "1.11.0");
        } else {
            EXPECT_THROW(app.version(), DomainError);
            // A refused peer's call fails, and its connection is also closed from the server side.
            EXPECT_TRUE(eventually([&] { return app.invalidated(); }));
        }
        // The server is destroyed on the main loop, so no handler of it is running at the same
        // moment.
        onMainLoop([&] { server.reset(); });
    }
    EXPECT_TRUE(daemon.releasedKeys().empty());
}

TEST_F(AppXPCServerTest, TheTestProgramItselfFailsTheRealCallerCheck) {
    // Reads the real identity of the connecting process, which is this test program, and the
    // server refuses it.
    start(std::make_shared<ProcCodeIdentitySource>());
    AppClient app(socket);
    EXPECT_THROW(app.version(), DomainError);
}

TEST_F(AppXPCServerTest, APeerStillBeingCheckedHoldsUpNothingOnTheMainLoop) {
    auto identities = std::make_shared<SlowIdentities>();
    start(identities);
    // Counts the server's copy too. Getting back to this number later shows the checking thread
    // let go of the reference it took.
    const long holders = identities.use_count();
    {
        AppClient app(socket);
        ASSERT_TRUE(eventually([&] { return identities->checking(); }));
        // The coordinator's loop goes on while the check waits for the peer's files.
        bool served = false;
        // If the main loop were held up by the check, await would throw after 20 seconds. The
        // catch leaves served false so that release() still runs and the blocked check can end.
        try {
            served = onMainLoop([] { return true; });
        } catch (const std::exception&) {
        }
        identities->release();
        EXPECT_TRUE(served);
    }
    // The check has returned and let go of what it used.
    EXPECT_TRUE(eventually([&] { return identities.use_count() == holders; }));
}

TEST_F(AppXPCServerTest, ARequestTheCoordinatorFailsOnIsAnsweredWithAnErrorAndTheDaemonGoesOn) {
    startTrusting();
    daemon.setStatus(statusOf(5));
    AppClient app(socket);
    // Only the next coordinator call throws, so exactly the following setPaused fails.
    daemon.throwOnNextCall("registry corrupted");
    EXPECT_THROW(app.ask<bool>([](DaemonXPCProxy& p, auto answer) { p.setPaused(true, answer); }),
                 DomainError);
    EXPECT_TRUE(logs.sink().contains("app request failed: registry corrupted"));
    // The failed call left no pause recorded.
    EXPECT_TRUE(daemon.pauses().empty());

    // The same connection and the main loop serve on.
    EXPECT_EQ(decodedStatus(app.askData(&DaemonXPCProtocol::status)).generation, 5u);
    EXPECT_TRUE(app.ask<bool>([](DaemonXPCProxy& p, auto answer) { p.setPaused(true, answer); }));
}

TEST_F(AppXPCServerTest, TheSocketIsTheOwnersAloneWhateverTheUmaskAndTheStartIsLogged) {
    {
        // With umask 0 a new file would get every permission bit its creator asks for. The scope
        // ends before stat, so the 0600 comes from the endpoint option and not from the umask.
        ScopedUmask open(0);
        startTrusting();
    }
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    // Masking with 0777 keeps the permission bits and drops the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(logs.sink().contains("app socket listening at " + socket));
}

TEST_F(AppXPCServerTest, TheDaemonsSocketCanBeMovedThroughTheEnvironment) {
    // No endpoint is set in Options, so the socket path has to come from this variable.
    ScopedEnv moved("VELANTRIX_DAEMON_SOCKET", socket);
    AppXPCServer::Options options;  // the machine's
    options.identities = std::make_shared<FixedIdentities>("morvane.velantrix.app");
    server = std::make_unique<AppXPCServer>(mainLoop.io, scheduler, daemon, broadcaster,
                                            std::move(options));
    onMainLoop([&] { server->start(); });
    EXPECT_EQ(server->socketPath(), socket);
    AppClient app(socket);
    EXPECT_EQ(app.version(), "1.11.0");
}

// Each request kind is checked against what the fake recorded.
TEST_F(AppXPCServerTest, EachRequestReachesTheCoordinatorAndIsAnsweredFromIt) {
    startTrusting();
    daemon.setStatus(statusOf(7));
    daemon.setHeldKeys({"claude:abc"});
    AppClient app(socket);

    EXPECT_EQ(decodedStatus(app.askData(&DaemonXPCProtocol::status)).generation, 7u);

    auto release = [&](const std::string& key) {
        return app.ask<bool>(
            [&](DaemonXPCProxy& p, auto answer) { p.releaseAssertion(key, answer); });
    };
    EXPECT_TRUE(release("claude:abc"));
    // The second release of the same key answers false, yet the fake records both attempts.
    EXPECT_FALSE(release("claude:abc"));
    EXPECT_EQ(daemon.releasedKeys(), (std::vector<std::string>{"claude:abc", "claude:abc"}));

    EXPECT_TRUE(app.ask<bool>([](DaemonXPCProxy& p, auto answer) { p.setPaused(true, answer); }));
    EXPECT_TRUE(app.ask<bool>([](DaemonXPCProxy& p, auto answer) { p.setPaused(false, answer); }));
    EXPECT_EQ(daemon.pauses(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(app.ask<bool>([](DaemonXPCProxy& p, auto answer) { p.forceReleaseAll(answer); }));
    EXPECT_EQ(daemon.releaseAllCount(), 1);
    EXPECT_TRUE(app.ask<bool>([](DaemonXPCProxy& p, auto answer) { p.reloadSettings(answer); }));
    EXPECT_EQ(daemon.reloadCount(), 1);
    // None of these requests triggers the relaunch check; the subscribe tests show that only
    // subscribe does.
    EXPECT_EQ(daemon.relaunchChecks(), 0);
}

TEST_F(AppXPCServerTest, TheReplyWaitsForTheCoordinatorToFinishItsWork) {
    startTrusting();
    daemon.setHeldKeys({"claude:abc"});
    AppClient app(socket);
    using Send = std::function<void(DaemonXPCProxy&, std::function<void(bool)>)>;
    const std::vector<std::pair<const char*, Send>> requests{
        {"release", [](auto& p, auto answer) { p.releaseAssertion("claude:abc", answer); }},
        {"release-all", [](auto& p, auto answer) { p.forceReleaseAll(answer); }},
        {"pause", [](auto& p, auto answer) { p.setPaused(true, answer); }},
    };
    for (const auto& [name, send] : requests) {
        SCOPED_TRACE(name);
        // The fake keeps each request unfinished until answerHeld(). The call runs in std::async
        // because ask blocks.
        daemon.holdAnswers(true);
        // app and send are captured by reference; both outlive the task because reply.get() is
        // called before the next iteration.
        auto reply = std::async(std::launch::async, [&app, &send] {
            return app.ask<bool>([&](DaemonXPCProxy& p, auto answer) { send(p, answer); });
        });
        ASSERT_TRUE(eventually([&] { return daemon.heldAnswers() == 1; }));
        // The helper has not answered the coordinator yet: neither has the service the app.
        EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
        // Both steps run on the main loop, where the coordinator's answers are delivered.
        onMainLoop([&] {
            daemon.holdAnswers(false);
            daemon.answerHeld();
            return true;
        });
        EXPECT_TRUE(reply.get());
    }
}

TEST_F(AppXPCServerTest, AHoldIsPlacedWithoutPidOrDisplayAndItsResultBecomesTheReply) {
    startTrusting();
    AppClient app(socket);
    auto hold = [&](std::optional<std::string> reason, double ttl,
                    std::optional<std::string> tool) {
        return app.ask<HoldAnswer>([&](DaemonXPCProxy& p, auto answer) {
            p.placeHold(reason, ttl, tool,
                        [answer](std::optional<std::string> key, std::optional<std::string> error) {
                            answer({key, error});
                        });
        });
    };

    struct Case {
        HoldResult result;
        HoldAnswer reply;
    };
    // Keys and rejection texts pass through unchanged. Disabled and paused results carry no
    // message, so the service replies with its own fixed texts.
    const std::vector<Case> cases{
        {HoldResult::placed("hold:0a1b2c3d", 600, 2), {"hold:0a1b2c3d", std::nullopt}},
        {HoldResult::rejected("Duration too long"), {std::nullopt, "Duration too long"}},
        {HoldResult::disabled(),
         {std::nullopt, "Manual holds are turned off in Velantrix's settings."}},
        {HoldResult::paused(), {std::nullopt, "Velantrix is paused — resume it first."}},
    };
    for (const Case& c : cases) {
        daemon.setHoldResult(c.result);
        EXPECT_EQ(hold("build", 600, "menu"), c.reply);
    }

    // A time that is not greater than 0 is no time at all; reason and tool may be absent.
    daemon.setHoldResult(HoldResult::placed("hold:00000001", 3600, 1));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative and NaN times all reach the coordinator as no time at all.
    for (double ttl : {0.0, -5.0, nan})
        hold(std::nullopt, ttl, std::nullopt);
    const auto holds = daemon.holds();
    // Four cases plus three time cases make seven recorded holds.
    ASSERT_EQ(holds.size(), cases.size() + 3);
    EXPECT_EQ(holds[0].reason, "build");
    EXPECT_EQ(holds[0].ttlSeconds, 600.0);
    EXPECT_EQ(holds[0].tool, "menu");
    // Holds placed through the app never carry a pid or a display request, whatever was asked.
    for (const auto& h : holds) {
        EXPECT_EQ(h.pid, std::nullopt);
        EXPECT_FALSE(h.display);
    }
    for (std::size_t i = cases.size(); i < holds.size(); ++i) {
        EXPECT_EQ(holds[i].ttlSeconds, std::nullopt);
        EXPECT_EQ(holds[i].reason, std::nullopt);
        EXPECT_EQ(holds[i].tool, std::nullopt);
    }
}

TEST_F(AppXPCServerTest, OneProcessHoldsAtMostTwoPlacesAndItsRequestsAreBoundedLikeCommands) {
    startTrusting();
    auto first = std::make_unique<AppClient>(socket);
    auto second = std::make_unique<AppClient>(socket);
    EXPECT_EQ(first->version(), "1.11.0");
    EXPECT_EQ(second->version(), "1.11.0");
    // This test process is one client: a third connection of it is closed unread.
    {
        AppClient third(socket);
        EXPECT_THROW(third.version(), DomainError);
        EXPECT_TRUE(logs.sink().contains("too many connections of that process"));
    }
    second.reset();
    // The server notices the second connection's close asynchronously, so each try opens a fresh
    // client until one is served.
    EXPECT_TRUE(eventually([&] {
        AppClient again(socket);
        try {
            return again.version() == "1.11.0";
        } catch (const DomainError&) {
            return false;
        }
    }));

    // A request as large as the largest command is read; a larger one ends the connection
    // before its body is read.
    daemon.setHoldResult(HoldResult::placed("hold:0a1b2c3d", 600, 1));
    auto hold = [&](std::string reason) {
        return first->ask<HoldAnswer>([&](DaemonXPCProxy& p, auto answer) {
            p.placeHold(reason, 600, "menu",
                        [answer](std::optional<std::string> key, std::optional<std::string> error) {
                            answer({key, error});
                        });
        });
    };
    // 200 bytes are left for the call's framing and other arguments around the reason. The
    // full-length reason pushes the frame past the limit, the connection ends, and only the first
    // hold is recorded.
    EXPECT_EQ(hold(std::string(CLIFraming::maxRequestBodyLength - 200, 'r')).first,
              "hold:0a1b2c3d");
    EXPECT_THROW(hold(std::string(CLIFraming::maxRequestBodyLength, 'r')), DomainError);
    EXPECT_TRUE(eventually([&] { return logs.sink().contains("frame too large"); }));
    EXPECT_EQ(daemon.holds().size(), 1u);
}

TEST_F(AppXPCServerTest, TheAwaySummaryIsHandedOverOnce) {
    startTrusting();
    AppClient app(socket);
    // Before any summary is set, both halves of the reply are absent, so "nothing" is neither data
    // nor an error.
    const DataAnswer none = app.askData(&DaemonXPCProtocol::consumeAwaySummary);
    EXPECT_FALSE(none.first);
    EXPECT_FALSE(none.second);

    AwaySummary summary;
    summary.closedAt = 100;
    summary.openedAt = 400;
    daemon.setAwaySummary(summary);
    const DataAnswer first = app.askData(&DaemonXPCProtocol::consumeAwaySummary);
    ASSERT_TRUE(first.first);
    EXPECT_EQ(AwaySummary::decode(std::string(first.first->begin(), first.first->end())).openedAt,
              400);
    // The summary was handed over once; a second consume finds nothing.
    const DataAnswer second = app.askData(&DaemonXPCProtocol::consumeAwaySummary);
    EXPECT_FALSE(second.first);
    EXPECT_FALSE(second.second);
}

TEST_F(AppXPCServerTest, SubscribersReceiveEveryChangeUntilTheirConnectionGoes) {
    startTrusting();
    daemon.setStatus(statusOf(1));
    auto first = std::make_unique<AppClient>(socket);
    AppClient second(socket);

    // Subscribing twice is one subscription; each call still answers with the status.
    EXPECT_EQ(decodedStatus(first->askData(&DaemonXPCProtocol::subscribe)).generation, 1u);
    // The second subscribe still answers with the current status, but the subscriber count stays
    // 1.
    EXPECT_EQ(decodedStatus(first->askData(&DaemonXPCProtocol::subscribe)).generation, 1u);
    EXPECT_EQ(subscribers(), 1u);
    decodedStatus(second.askData(&DaemonXPCProtocol::subscribe));
    EXPECT_EQ(subscribers(), 2u);
    // Each subscribe's relaunch check runs once its answer has gone out, so after the answer.
    EXPECT_TRUE(eventually([&] { return daemon.relaunchChecks() == 3; }));

    broadcast(statusOf(2));
    EXPECT_TRUE(eventually([&] { return first->received().size() == 1; }));
    EXPECT_TRUE(eventually([&] { return second.received().size() == 1; }));
    EXPECT_EQ(second.received().front().generation, 2u);

    // The first app quits: its subscription goes, the other still hears of changes.
    first.reset();
    EXPECT_TRUE(eventually([&] { return subscribers() == 1; }));
    EXPECT_TRUE(logs.sink().contains("Subscriber removed (1 total)"));
    broadcast(statusOf(3));
    EXPECT_TRUE(eventually([&] { return second.received().size() == 2; }));
    EXPECT_EQ(second.received().back().generation, 3u);
}

TEST_F(AppXPCServerTest, ADaemonThatLeavesForItsUpdateAfterASubscribeHasSentItsAnswerFirst) {
    startTrusting();
    daemon.setStatus(statusOf(9));
    // The executable was replaced: the relaunch check ends the main loop for good, at once.
    daemon.setRelaunchAction([this] { mainLoop.io.stop(); });
    AppClient app(socket);
    EXPECT_EQ(decodedStatus(app.askData(&DaemonXPCProtocol::subscribe)).generation, 9u);
    EXPECT_TRUE(eventually([&] { return daemon.relaunchChecks() == 1; }));
}

TEST_F(AppXPCServerTest, ASubscriberThatStopsReadingIsDroppedAndTheOthersGoOn) {
    // An outbound limit of 256 KiB per connection, low enough that the stalled client overflows it
    // quickly.
    startTrusting(256 * 1024);
    AppClient reader(socket);
    decodedStatus(reader.askData(&DaemonXPCProtocol::subscribe));

    // A client that subscribes and then never reads a byte.
    asio::io_context io;
    asio::local::stream_protocol::socket stalled(io);
    stalled.connect(asio::local::stream_protocol::endpoint(socket));
    // The subscribe call is framed by hand, because this client never reads any reply.
    const std::string call =
        CLIFraming::frame(R"({"kind":"call","id":1,"sel":"subscribeWithReply:","args":[]})");
    asio::write(stalled, asio::buffer(call));
    ASSERT_TRUE(eventually([&] { return subscribers() == 2; }));

    // Pushes of a good size fill the kernel's buffers and then the queue's limit; the reader
    // takes each one before the next is sent.
    DaemonStatus large = statusOf(10);
    large.warnings.push_back(std::string(4 * 1024, 'w'));
    std::size_t sent = 0;
    // Each push carries about 4 KiB of warnings. Because the reader confirms each push before the
    // next is sent, only the stalled client's queue grows, and the 2000-push cap (about 8 MB)
    // stops the loop if the server never drops it.
    while (subscribers() == 2 && sent < 2000) {
        broadcast(large);
        ++sent;
        ASSERT_TRUE(eventually([&] { return reader.received().size() == sent; }));
    }
    EXPECT_EQ(subscribers(), 1u);
    EXPECT_LT(sent, 2000u);

    // After the drop, the remaining reader still gets the next broadcast.
    broadcast(statusOf(11));
    EXPECT_TRUE(eventually([&] { return reader.received().size() == sent + 1; }));
    EXPECT_EQ(reader.received().back().generation, 11u);
}

}  // namespace
}  // namespace velantrix::testing
