#include "VelantrixHelper/HelperListenerDelegate.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>

#include "platform/ProcessExit.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/ManualTaskQueue.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "platform/testing/TestListener.hpp"
#include "tests/support/RecordingSleepSwitches.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

using json::Json;

class FixedIdentities final : public CodeIdentitySource {
  public:
    CodeIdentity peer{"VelantrixDaemon", "0"};
    // Runs as each peer is looked at, on the check's thread.
    std::function<void(const PeerProcess&)> looking;
    CodeIdentity identityOf(const PeerProcess& p) const override {
        if (looking)
            looking(p);
        return peer;
    }
    CodeIdentity ownIdentity() const override { return {"VelantrixHelper", "0"}; }
};

struct Scheduled {
    double delay;
    std::function<void()> task;
    // On the test's clock.
    double due = 0;
    bool ran = false;
    bool calledOff = false;
};

// How long a wish to block lasts without a word of its user, and after a hand-over: for ever
// unless a test says otherwise, so that the dead-man check is seen on its own.
struct WishLimits {
    double silence = std::numeric_limits<double>::infinity();
    double grace = std::numeric_limits<double>::infinity();
};

class HelperListenerDelegateTest : public ::testing::Test {
  protected:
    ScopedLogCapture capture;
    asio::io_context io;
    TempDir dir;
    std::shared_ptr<FixedIdentities> identities = std::make_shared<FixedIdentities>();
    std::shared_ptr<SwitchJournal> journal = std::make_shared<SwitchJournal>();
    std::shared_ptr<GatedClamshell> lid = std::make_shared<GatedClamshell>();
    std::shared_ptr<SleepBlocker> blocker =
        std::make_shared<SleepBlocker>(std::make_shared<RecordingIdleAssertion>(journal), lid);
    ManualTaskQueue work;
    std::vector<Scheduled> scheduled;
    // A few lines per user, and a few more of refused peers together.
    PeerLineLimit::Budget lineBudget{60, 5, 8};
    std::vector<std::function<void()>> lineWindows;
    // The delegate's monotonic clock: it stands still unless a test moves it.
    double now = 0;
    double checkSeconds = HelperListenerDelegate::kCheckSeconds;
    std::shared_ptr<HelperListenerDelegate> delegate;

    void SetUp() override {
        makeDelegate(ExecutableStaleness(std::nullopt), [](int) { FAIL() << "no exit expected"; });
    }
    void makeDelegate(ExecutableStaleness staleness, std::function<void(int)> exit,
                      WishLimits limits = {}) {
        HelperListenerDelegate::Parts parts;
        parts.silenceLimitSeconds = limits.silence;
        parts.handOverGraceSeconds = limits.grace;
        parts.checkSeconds = checkSeconds;
        parts.blocker = blocker;
        parts.identities = identities;
        parts.staleness = std::move(staleness);
        parts.blockingWork = work.poster();
        parts.exit = std::move(exit);
        parts.socketPath = "/run/morvane.velantrix.helper.sock";
        parts.schedule = [this](double delay, std::function<void()> task) {
            scheduled.push_back({delay, std::move(task), now + delay});
            return [this, index = scheduled.size() - 1] {
                if (index < scheduled.size())
                    scheduled[index].calledOff = true;
            };
        };
        parts.monotonicNow = [this] { return now; };
        // The windows of the log's budgets end when a test says so, apart from the delegate's
        // timers.
        parts.peerLines = std::make_shared<PeerLineLimit>(
            Logger("morvane.velantrix.helper", "Log"), lineBudget,
            [this](double, std::function<void()> task) { lineWindows.push_back(std::move(task)); });
        delegate = std::make_shared<HelperListenerDelegate>(std::move(parts));
    }

    std::shared_ptr<IpcConnection> admit() {
        auto c = IpcConnection::connect(io, dir.str() + "/unused.sock");
        EXPECT_TRUE(delegate->shouldAccept(c));
        return c;
    }
    // A request of the connection's client, applied and answered; returns the reply.
    Json ask(const std::shared_ptr<IpcConnection>& c, bool wish) {
        std::vector<Json> replies;
        EXPECT_TRUE(c->exportedObject()->handleCall("setSleepBlocked:reply:", Json::array({wish}),
                                                    [&](Json reply) { replies.push_back(reply); }));
        settle();
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Json() : replies[0];
    }
    // A daemon that exits while it blocks hands its block over.
    void handOver(const std::shared_ptr<IpcConnection>& c) {
        int replies = 0;
        EXPECT_TRUE(c->exportedObject()->handleCall("handOverSleepBlockWithReply:", Json::array(),
                                                    [&](Json) { ++replies; }));
        settle();
        EXPECT_EQ(replies, 1);
    }
    void lose(const std::shared_ptr<IpcConnection>& c) {
        c->invalidate();
        settle();
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            io.restart();
            io.poll();
            work.runAll();
        }
    }
    // Moves the clock to t, running on the way each scheduled task that comes due (and what it
    // hands to the workers), in the order they come due.
    void advanceTo(double t) {
        for (;;) {
            std::size_t next = scheduled.size();
            for (std::size_t i = 0; i < scheduled.size(); ++i)
                if (!scheduled[i].ran && !scheduled[i].calledOff && scheduled[i].due <= t &&
                    (next == scheduled.size() || scheduled[i].due < scheduled[next].due))
                    next = i;
            if (next == scheduled.size())
                break;
            now = std::max(now, scheduled[next].due);
            scheduled[next].ran = true;
            auto task = scheduled[next].task;  // it may schedule more
            task();
            work.runAll();
        }
        now = t;
    }
    std::size_t pendingTimers() const {
        return static_cast<std::size_t>(
            std::count_if(scheduled.begin(), scheduled.end(),
                          [](const auto& s) { return !s.ran && !s.calledOff; }));
    }
    std::size_t countLines(const std::string& fragment) {
        std::size_t n = 0;
        for (const auto& line : capture.sink().lines())
            if (line.message.find(fragment) != std::string::npos)
                ++n;
        return n;
    }
    bool loggedError(const std::string& fragment) {
        for (const auto& line : capture.sink().lines())
            if (line.level == LogLevel::error && line.message.find(fragment) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(HelperListenerDelegateTest, RefusedCallerIsNotCountedAndGetsNoService) {
    identities->peer = {"NotVelantrix", "0"};
    auto c = IpcConnection::connect(io, dir.str() + "/unused.sock");
    EXPECT_FALSE(delegate->shouldAccept(c));
    EXPECT_EQ(delegate->connectionState().connections, 0);
    EXPECT_EQ(delegate->connectionState().generation, 0);
    // What the check found, not a check this platform does not have.
    EXPECT_TRUE(
        loggedError("rejected connection on /run/morvane.velantrix.helper.sock (pid -1, "
                    "uid 0): its program NotVelantrix is neither VelantrixDaemon nor "
                    "VelantrixHelper"));
    EXPECT_FALSE(capture.sink().contains("accepted connection"));
}

// Anyone who may reach the socket can be refused in a loop, thousands of times a second, and under
// thousands of uids of a user namespace: the journal gets a few lines of each uid and of all
// together in a window, and a count of the rest as it ends, not a flood that would push
// everything else out.
TEST_F(HelperListenerDelegateTest, CallersRefusedInALoopAreLoggedWithinTheBudgets) {
    identities->peer = {"NotVelantrix", "0"};
    const std::string line = "its program NotVelantrix is neither";
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(delegate->shouldAccept(IpcConnection::connect(io, dir.str() + "/x")));
    EXPECT_EQ(countLines(line), 5u);
    // Each window that ends says what it left out: three refusals went past the uid's budget
    // within that of all refusals, and the rest past that.
    ASSERT_EQ(lineWindows.size(), 2u);
    for (const auto& end : std::exchange(lineWindows, {}))
        end();
    EXPECT_EQ(capture.sink().messages("Log", LogLevel::notice),
              (std::vector<std::string>{"… 992 lines of refused peers left out in the last 60 s",
                                        "… 3 lines of uid 0 left out in the last 60 s"}));
    // A new window has the whole budget again.
    ASSERT_FALSE(delegate->shouldAccept(IpcConnection::connect(io, dir.str() + "/x")));
    EXPECT_EQ(countLines(line), 6u);
    EXPECT_EQ(delegate->connectionState().connections, 0);
}

TEST_F(HelperListenerDelegateTest, LastConnectionLostWhileBlockedIsClearedAfterTheDelay) {
    auto c = admit();
    // A client may connect and close as often as it likes: details, kept out of the journal.
    EXPECT_EQ(capture.sink().messages("Listener", LogLevel::debug),
              std::vector<std::string>{
                  "accepted connection on /run/morvane.velantrix.helper.sock from pid -1, uid 0"});
    ask(c, true);
    lose(c);
    EXPECT_EQ(capture.sink().messages("Listener", LogLevel::debug).back(),
              "connection on /run/morvane.velantrix.helper.sock of uid 0 closed");
    EXPECT_TRUE(capture.sink().messages("Listener", LogLevel::info).empty());
    EXPECT_EQ(delegate->connectionState().connections, 0);
    EXPECT_EQ(delegate->connectionState().generation, 2);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].delay, 60.0);
    EXPECT_TRUE(capture.sink().contains(
        "last daemon connection dropped while blocked — dead-man check in 60.000000s"));
    EXPECT_TRUE(blocker->isBlocked());

    scheduled[0].task();
    EXPECT_FALSE(blocker->isBlocked());
    EXPECT_FALSE(lid->disabled);
    EXPECT_TRUE(
        loggedError("no daemon connection for 60.000000s while blocked — clearing sleep block"));
}

// The check already pending takes the later loss's deadline: when it comes due it waits for the
// rest, so the wish still lasts one whole delay after the last loss.
TEST_F(HelperListenerDelegateTest,
       NewConnectionMakesThePendingCheckHarmlessAndItsLossMovesTheDeadline) {
    auto first = admit();
    ask(first, true);
    lose(first);
    ASSERT_EQ(scheduled.size(), 1u);
    advanceTo(10);
    auto second = admit();
    lose(second);
    ASSERT_EQ(scheduled.size(), 1u);

    advanceTo(60);
    EXPECT_TRUE(blocker->isBlocked());
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_EQ(scheduled[1].delay, 10.0);
    advanceTo(69.9);
    EXPECT_TRUE(blocker->isBlocked());
    advanceTo(70);
    EXPECT_FALSE(blocker->isBlocked());
    EXPECT_EQ(pendingTimers(), 0u);
}

// A member of the socket's group whose client connects and drops in a loop while it wants the
// block: one timer stays pending, not one per connection, and the notice goes out once per delay.
TEST_F(HelperListenerDelegateTest, ClientThatConnectsAndDropsInALoopKeepsOneTimerAndFewNotices) {
    const std::string notice = "last daemon connection dropped while blocked";
    auto first = admit();
    ask(first, true);
    lose(first);
    // For 150 s of the clock, a connection every 0.1 s that is lost at once.
    for (int i = 1; i <= 1500; ++i) {
        advanceTo(i * 0.1);
        lose(admit());
        ASSERT_EQ(pendingTimers(), 1u) << "after " << i << " losses";
    }
    EXPECT_TRUE(blocker->isBlocked());
    EXPECT_LE(countLines(notice), 3u);  // at 0, 60 and 120 s
    EXPECT_LE(scheduled.size(), 4u);    // one per delay, not one per connection

    const double lastLoss = 1500 * 0.1;
    advanceTo(lastLoss + 59.9);
    EXPECT_TRUE(blocker->isBlocked());
    EXPECT_FALSE(loggedError("clearing sleep block"));
    advanceTo(lastLoss + 60.001);
    EXPECT_FALSE(blocker->holdsAnything());
    EXPECT_EQ(pendingTimers(), 0u);
    EXPECT_TRUE(
        loggedError("no daemon connection for 60.000000s while blocked — clearing sleep block"));
}

// A connection admitted after the deadline moved, and still open when the check comes due, keeps
// the wish; its own loss later gets a whole delay.
TEST_F(HelperListenerDelegateTest, ConnectionOpenWhenTheMovedCheckComesDueKeepsTheWish) {
    auto first = admit();
    ask(first, true);
    lose(first);
    advanceTo(10);
    lose(admit());
    advanceTo(20);
    auto third = admit();
    advanceTo(100);
    EXPECT_TRUE(blocker->isBlocked());
    EXPECT_EQ(pendingTimers(), 0u);

    lose(third);
    EXPECT_EQ(pendingTimers(), 1u);
    advanceTo(159.9);
    EXPECT_TRUE(blocker->isBlocked());
    advanceTo(160);
    EXPECT_FALSE(blocker->isBlocked());
}

TEST_F(HelperListenerDelegateTest, OnlyTheLossOfTheLastConnectionSchedulesACheck) {
    auto a = admit();
    auto b = admit();
    ask(a, true);
    lose(a);
    EXPECT_TRUE(scheduled.empty());
    EXPECT_EQ(delegate->connectionState().connections, 1);
    lose(b);
    EXPECT_EQ(scheduled.size(), 1u);
}

// The lid lock was refused: the block failed, but the idle lock it took first is still held.
// Nobody is left to ask for it to go, so the dead-man check lets go of it.
TEST_F(HelperListenerDelegateTest, IdleLockLeftByAFailedBlockIsClearedAfterTheLastLoss) {
    lid->failWith = std::make_exception_ptr(DomainError("Velantrix.Helper.SleepBlocker", 1, "no"));
    auto c = admit();
    EXPECT_EQ(ask(c, true)[0], false);
    EXPECT_FALSE(blocker->isBlocked());
    EXPECT_TRUE(blocker->holdsAnything());

    lose(c);
    ASSERT_EQ(scheduled.size(), 1u);
    scheduled[0].task();
    EXPECT_FALSE(blocker->holdsAnything());
    EXPECT_EQ(journal->calls(), (std::vector<std::string>{"ensure", "release"}));
    EXPECT_TRUE(loggedError("clearing sleep block"));
}

// The update exit was decided with nothing blocked; a block applied before the process leaves
// keeps it. A client that never reads its replies delays the exit by the flush limit at most.
TEST_F(HelperListenerDelegateTest, TheUpdateExitLooksAtTheBlockAgainAndWaitsAtMostTheFlushLimit) {
    const std::string exe = dir.write("bin/VelantrixHelper", "old build");
    std::vector<int> exits;
    makeDelegate(ExecutableStaleness(exe), [&](int status) { exits.push_back(status); });
    std::filesystem::rename(dir.write("bin/VelantrixHelper.new", "new build, longer"), exe);
    auto c = admit();
    auto askVersion = [&] {
        ASSERT_TRUE(
            c->exportedObject()->handleCall("versionWithReply:", Json::array(), [](Json) {}));
    };

    askVersion();
    work.runAll();  // the stale check decides to leave, once the replies are out
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].delay, 2.0);
    blocker->set(true);  // a client's block gets in first
    settle();            // the replies are out: the exit looks at the block again
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(capture.sink().contains("staying until it is lifted"));
    scheduled[0].task();  // the flush limit, after the exit was already looked at: nothing more
    work.runAll();
    EXPECT_TRUE(exits.empty());

    blocker->set(false);
    askVersion();
    work.runAll();
    ASSERT_EQ(scheduled.size(), 2u);
    // The replies never go out (the main loop is not run here): the limit ends the wait.
    scheduled[1].task();
    work.runAll();
    EXPECT_EQ(exits, std::vector<int>{0});
}

// A daemon stopped (SIGSTOP) or hung keeps its connection and sends nothing: its wish to block
// lasts for the silence limit after its last request (each resend sets the limit's one timer
// anew), whatever another user wants, and its next request takes the block up again.
TEST_F(HelperListenerDelegateTest, AWishToBlockLastsOnlyWhileItsUserKeepsSendingIt) {
    makeDelegate(ExecutableStaleness(std::nullopt), [](int) { FAIL() << "no exit expected"; },
                 {.silence = 60, .grace = 5});
    auto c = admit();
    ask(c, true);
    advanceTo(40);
    ask(c, true);  // the daemon's resend
    advanceTo(99.9);
    EXPECT_TRUE(blocker->isBlocked());
    EXPECT_EQ(pendingTimers(), 1u);
    advanceTo(100);
    EXPECT_FALSE(blocker->isBlocked());
    EXPECT_FALSE(lid->disabled);
    EXPECT_TRUE(
        loggedError("for 60 s while it wants the block (stopped or hung?) — dropping its "
                    "wish"));
    EXPECT_EQ(delegate->connectionState().connections, 1);

    // It goes on: its next resend takes the block up again.
    ask(c, true);
    EXPECT_TRUE(blocker->isBlocked());

    // Its wish dropped while another user's stays: the block stays for that user.
    if (blocker->request(4242, true, [](bool, std::exception_ptr) {}))
        blocker->applyQueued();
    advanceTo(200);
    EXPECT_FALSE(blocker->wants(c->peer().uid()));
    EXPECT_TRUE(blocker->isBlocked());

    // A wish to lift needs no word.
    if (blocker->request(4242, false, [](bool, std::exception_ptr) {}))
        blocker->applyQueued();
    ask(c, false);
    EXPECT_EQ(pendingTimers(), 0u);
}

// A daemon that exits while it blocks hands the block over: it stays for the grace, then goes,
// unless a daemon of the user (the restarted one) asks anything meanwhile; that one's wish then
// lasts like any other.
TEST_F(HelperListenerDelegateTest, AHandedOverBlockLastsTheGraceUnlessADaemonOfTheUserTakesItUp) {
    makeDelegate(ExecutableStaleness(std::nullopt), [](int) { FAIL() << "no exit expected"; },
                 {.silence = 60, .grace = 5});
    auto stopped = admit();
    ask(stopped, true);
    handOver(stopped);
    lose(stopped);
    advanceTo(4.9);
    EXPECT_TRUE(blocker->isBlocked());
    advanceTo(5);
    EXPECT_FALSE(blocker->isBlocked());
    EXPECT_TRUE(capture.sink().contains("took up the block handed over within 5 s"));

    auto restarted = admit();
    ask(restarted, true);
    handOver(restarted);
    lose(restarted);
    advanceTo(6);
    auto next = admit();
    ask(next, true);
    advanceTo(65.9);
    EXPECT_TRUE(blocker->isBlocked());
    advanceTo(66);
    EXPECT_FALSE(blocker->isBlocked()) << "the new daemon's own wish lasts the silence limit";
}

// A wish lifted before its limit leaves no timer of its own behind, so that a helper nobody asks
// to block does not wake for it: neither a wish that lasts the silence limit nor one handed over
// and then lifted by the restarted daemon.
TEST_F(HelperListenerDelegateTest, ALiftedWishLeavesNoTimerBehind) {
    makeDelegate(ExecutableStaleness(std::nullopt), [](int) { FAIL() << "no exit expected"; },
                 {.silence = 60, .grace = 5});
    auto c = admit();
    ask(c, true);
    ask(c, false);
    EXPECT_EQ(pendingTimers(), 0u);

    ask(c, true);
    handOver(c);
    lose(c);
    EXPECT_EQ(pendingTimers(), 2u) << "the grace (in place of the silence limit) and the dead-man "
                                      "check";
    auto restarted = admit();
    ask(restarted, false);
    EXPECT_EQ(pendingTimers(), 1u) << "the dead-man check alone, which finds nothing to do";
    advanceTo(100);
    EXPECT_FALSE(blocker->isBlocked());
    EXPECT_FALSE(loggedError("dropping its wish"));
}

// A daemon that keeps sending its wish while it blocks has the helper wake for none of the
// silence limit's timers: each resend sets the one timer anew in place of the one before, so the
// helper wakes only for the resends themselves, and the wish still ends one limit after the last.
TEST_F(HelperListenerDelegateTest, AWishKeptUpWakesTheHelperForNoTimerUntilItLapses) {
    makeDelegate(ExecutableStaleness(std::nullopt), [](int) { FAIL() << "no exit expected"; },
                 {.silence = 60, .grace = 5});
    auto c = admit();
    for (double t = 0; t <= 200; t += 20) {
        advanceTo(t);
        ask(c, true);
    }
    EXPECT_TRUE(std::none_of(scheduled.begin(), scheduled.end(), [](const auto& s) {
        return s.ran;
    })) << "a timer woke the helper while the daemon kept asking";
    EXPECT_EQ(pendingTimers(), 1u);
    advanceTo(259.9);
    EXPECT_TRUE(blocker->isBlocked());
    advanceTo(260);
    EXPECT_FALSE(blocker->isBlocked());
}

TEST_F(HelperListenerDelegateTest, LossWhileNotBlockedSchedulesNothing) {
    auto c = admit();
    lose(c);
    EXPECT_TRUE(scheduled.empty());
    EXPECT_FALSE(blocker->isBlocked());
}

// The client asks for the block and goes away at once. Its wish counts from the moment its
// request came, so its loss schedules the check at once; whether the block is applied before the
// check comes due or after, the check clears it, and the client was answered first.
TEST_F(HelperListenerDelegateTest, BlockRequestedJustBeforeTheLossIsClearedWhicheverRunsFirst) {
    for (const bool checkFirst : {true, false}) {
        SCOPED_TRACE(checkFirst ? "check due before the apply" : "block applied first");
        scheduled.clear();
        auto c = admit();
        std::vector<Json> replies;
        ASSERT_TRUE(c->exportedObject()->handleCall("setSleepBlocked:reply:", Json::array({true}),
                                                    [&](Json reply) { replies.push_back(reply); }));
        c->invalidate();
        io.restart();
        io.poll();
        ASSERT_EQ(work.size(), 1u);  // the apply
        ASSERT_EQ(scheduled.size(), 1u);
        EXPECT_EQ(scheduled[0].delay, 60.0);
        if (checkFirst) {
            scheduled[0].task();
            work.runAll();
        } else {
            work.runAll();
            EXPECT_TRUE(blocker->isBlocked());
            scheduled[0].task();
        }
        EXPECT_EQ(replies, (std::vector<Json>{Json::array({true, nullptr})}));
        EXPECT_FALSE(blocker->holdsAnything());
    }
    EXPECT_TRUE(
        loggedError("no daemon connection for 60.000000s while blocked — clearing sleep block"));
}

// The client's block is still being applied when its check comes due, and a client of the same
// user is admitted and asks for the block before the check's clearing gets its turn: the block
// stays, without a lapse.
TEST_F(HelperListenerDelegateTest, ClientAdmittedBeforeTheClearingsTurnKeepsItsBlock) {
    journal->clear();
    auto first = admit();
    const int before = lid->entered();
    lid->close();
    std::vector<Json> replies;
    auto record = [&](Json reply) { replies.push_back(reply); };
    ASSERT_TRUE(
        first->exportedObject()->handleCall("setSleepBlocked:reply:", Json::array({true}), record));
    std::thread apply([&] { work.runAll(); });
    lid->waitEntered(before + 1);
    // Lost on the main loop alone: the apply thread has the task queue meanwhile.
    first->invalidate();
    io.restart();
    io.poll();
    ASSERT_EQ(scheduled.size(), 1u);
    scheduled[0].task();  // nobody of this user is connected: the clearing queues
    auto second = admit();
    ASSERT_TRUE(second->exportedObject()->handleCall("setSleepBlocked:reply:", Json::array({true}),
                                                     record));
    lid->open();
    apply.join();
    settle();

    EXPECT_EQ(replies,
              (std::vector<Json>{Json::array({true, nullptr}), Json::array({true, nullptr})}));
    EXPECT_TRUE(blocker->isBlocked());
    EXPECT_FALSE(loggedError("clearing sleep block"));
    EXPECT_EQ(journal->calls(), (std::vector<std::string>{"ensure", "ensure"}));
    EXPECT_EQ(delegate->connectionState().connections, 1);
}

// Each user's wish lasts until the delay after that user's own last connection was lost; another
// user's connections coming and going do not move it, and one user's check lifts nothing another
// user wants.
TEST_F(HelperListenerDelegateTest, EachUsersWishOutlivesOnlyThatUsersLastConnection) {
    if (realUserId() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "a client of another user needs root and setpriv";
    constexpr std::uint32_t kNobody = 65534;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string socketPath = dir.str() + "/peer.sock";
    TestListener listener(socketPath);
    std::filesystem::permissions(socketPath, std::filesystem::perms(0777));
    // A process of nobody's, connected: its connection is the helper's side of that socket.
    std::vector<std::unique_ptr<ConversingProgram>> clients;
    auto admitNobody = [&] {
        const std::string probe = std::string(VELANTRIX_BINARY_DIR) + "/tests/velantrix_ipc_probe";
        clients.push_back(std::make_unique<ConversingProgram>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--", probe, "raw", socketPath},
            EnvironmentChanges{{"ASAN_OPTIONS", "detect_leaks=0"}}));
        const int fd = ::dup(listener.accept());
        EXPECT_EQ(clients.back()->readLine(), "connected");
        PeerProcess peer = PeerProcess::ofSocket(fd);
        EXPECT_EQ(peer.uid(), kNobody);
        auto c = IpcConnection::accepted(
            io, IpcConnection::Socket(io, asio::local::stream_protocol(), fd), std::move(peer), {});
        EXPECT_TRUE(delegate->admit(c));
        return c;
    };

    auto root = admit();
    auto nobody = admitNobody();
    EXPECT_EQ(ask(root, true), Json::array({true, nullptr}));
    EXPECT_EQ(ask(nobody, true), Json::array({true, nullptr}));
    lose(root);
    ASSERT_EQ(scheduled.size(), 1u);
    // Root's check stays due while nobody's connections come and go.
    auto another = admitNobody();
    lose(another);
    EXPECT_EQ(delegate->connectionState(0).connections, 0);
    EXPECT_EQ(delegate->connectionState(kNobody).connections, 1);
    scheduled[0].task();
    work.runAll();
    EXPECT_TRUE(blocker->isBlocked());  // nobody still wants it
    EXPECT_FALSE(blocker->wants(0));
    EXPECT_FALSE(loggedError("clearing sleep block"));

    // Nobody asks to lift it: told the machine's state, which is now unblocked.
    EXPECT_EQ(ask(nobody, false), Json::array({false, nullptr}));
    EXPECT_EQ(ask(nobody, true), Json::array({true, nullptr}));
    lose(nobody);
    ASSERT_EQ(scheduled.size(), 2u);
    scheduled[1].task();
    EXPECT_FALSE(blocker->holdsAnything());
    EXPECT_TRUE(
        loggedError("no daemon connection for 60.000000s while blocked — clearing sleep block"));
    for (auto& client : clients)
        client->closeInput();
}

// A user's caller checks take turns, each within the check's time, while another user's peer is
// checked at once: a user whose checks read for long (its processes hold a million descriptors)
// holds up nobody else, and has only one of them running at a time.
TEST_F(HelperListenerDelegateTest, OneUsersChecksTakeTurnsWhileAnotherUsersPeerIsCheckedAtOnce) {
    if (realUserId() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "a client of another user needs root and setpriv";
    checkSeconds = 0.3;
    makeDelegate(ExecutableStaleness(std::nullopt), [](int) {});
    // The checks of root's peers stay under way until the test lets them end.
    std::mutex mutex;
    std::condition_variable changed;
    int looking = 0;
    bool letEnd = false;
    identities->looking = [&](const PeerProcess& peer) {
        if (peer.uid() != 0)
            return;
        std::unique_lock lock(mutex);
        ++looking;
        changed.notify_all();
        changed.wait(lock, [&] { return letEnd; });
        --looking;
    };
    auto ownPeer = [] {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        PeerProcess peer = PeerProcess::ofSocket(pair[0]);
        ::close(pair[0]);
        ::close(pair[1]);
        return peer;
    };
    const PeerProcess first = ownPeer();
    const PeerProcess second = ownPeer();
    auto firstCheck = std::async(std::launch::async, [&] { return delegate->verify(first); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return looking == 1; }));
    }
    auto secondCheck = std::async(std::launch::async, [&] { return delegate->verify(second); });

    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string socketPath = dir.str() + "/peer.sock";
    TestListener listener(socketPath);
    std::filesystem::permissions(socketPath, std::filesystem::perms(0777));
    const std::string probe = std::string(VELANTRIX_BINARY_DIR) + "/tests/velantrix_ipc_probe";
    ConversingProgram client("/usr/bin/setpriv",
                             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                              "--clear-groups", "--", probe, "raw", socketPath},
                             EnvironmentChanges{{"ASAN_OPTIONS", "detect_leaks=0"}});
    const int fd = listener.accept();
    ASSERT_EQ(client.readLine(), "connected");
    const PeerProcess other = PeerProcess::ofSocket(fd);
    ASSERT_EQ(other.uid(), 65534u);
    EXPECT_TRUE(delegate->verify(other));

    // Root's second check does not run beside the first: its time runs out while it waits.
    const bool secondEnded =
        secondCheck.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(looking, 1);
        letEnd = true;
    }
    changed.notify_all();
    EXPECT_TRUE(firstCheck.get());
    ASSERT_TRUE(secondEnded) << "the second check ran beside the first";
    EXPECT_FALSE(secondCheck.get());
    EXPECT_EQ(countLines("rejected connection on /run/morvane.velantrix.helper.sock (pid " +
                         std::to_string(ownPid()) +
                         ", uid 0): its turn did not come in time: another connection of uid 0 "
                         "was being checked (the helper checks one connection of a user at a "
                         "time)"),
              1u);
    // The first check done, the next one of root's has its turn.
    EXPECT_TRUE(delegate->verify(ownPeer()));
    client.closeInput();
}

}  // namespace
}  // namespace velantrix::testing
