#include "VelantrixHelper/HelperListenerDelegate.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <asio/io_context.hpp>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualTaskQueue.hpp"
#include "tests/support/RecordingSleepSwitches.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

using json::Json;

class FixedIdentities final : public CodeIdentitySource {
  public:
    CodeIdentity peer{"VelantrixDaemon", "0"};
    CodeIdentity identityOf(const PeerProcess&) const override { return peer; }
    CodeIdentity ownIdentity() const override { return {"VelantrixHelper", "0"}; }
};

struct Scheduled {
    double delay;
    std::function<void()> task;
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
    std::shared_ptr<HelperListenerDelegate> delegate;

    void SetUp() override {
        makeDelegate(ExecutableStaleness(std::nullopt), [](int) { FAIL() << "no exit expected"; });
    }
    void makeDelegate(ExecutableStaleness staleness, std::function<void(int)> exit) {
        HelperListenerDelegate::Parts parts;
        parts.blocker = blocker;
        parts.identities = identities;
        parts.staleness = std::move(staleness);
        parts.blockingWork = work.poster();
        parts.exit = std::move(exit);
        parts.socketPath = "/run/morvane.velantrix.helper.sock";
        parts.schedule = [this](double delay, std::function<void()> task) {
            scheduled.push_back({delay, std::move(task)});
        };
        delegate = std::make_shared<HelperListenerDelegate>(std::move(parts));
    }

    std::shared_ptr<IpcConnection> admit() {
        auto c = IpcConnection::connect(io, dir.str() + "/unused.sock");
        EXPECT_TRUE(delegate->shouldAccept(c));
        return c;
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
    EXPECT_TRUE(
        loggedError("rejected connection on /run/morvane.velantrix.helper.sock (pid -1) — "
                    "caller failed code-signing check"));
    EXPECT_FALSE(capture.sink().contains("accepted connection"));
}

TEST_F(HelperListenerDelegateTest, LastConnectionLostWhileBlockedIsClearedAfterTheDelay) {
    auto c = admit();
    EXPECT_TRUE(capture.sink().contains(
        "accepted connection on /run/morvane.velantrix.helper.sock from pid -1"));
    blocker->set(true);
    lose(c);
    EXPECT_TRUE(
        capture.sink().contains("connection on /run/morvane.velantrix.helper.sock invalidated"));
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

TEST_F(HelperListenerDelegateTest,
       NewConnectionMakesThePendingCheckHarmlessAndItsLossSchedulesItsOwn) {
    auto first = admit();
    blocker->set(true);
    lose(first);
    ASSERT_EQ(scheduled.size(), 1u);
    auto second = admit();
    lose(second);
    ASSERT_EQ(scheduled.size(), 2u);

    scheduled[0].task();
    EXPECT_TRUE(blocker->isBlocked());
    scheduled[1].task();
    EXPECT_FALSE(blocker->isBlocked());
}

TEST_F(HelperListenerDelegateTest, OnlyTheLossOfTheLastConnectionSchedulesACheck) {
    auto a = admit();
    auto b = admit();
    blocker->set(true);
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
    std::vector<Json> replies;
    ASSERT_TRUE(c->exportedObject()->handleCall("setSleepBlocked:reply:", Json::array({true}),
                                                [&](Json reply) { replies.push_back(reply); }));
    settle();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0][0], false);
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

TEST_F(HelperListenerDelegateTest, LossWhileNotBlockedSchedulesNothing) {
    auto c = admit();
    lose(c);
    EXPECT_TRUE(scheduled.empty());
    EXPECT_FALSE(blocker->isBlocked());
}

// The client asks for the block and goes away at once: the block request and the look at the
// loss wait for the blocker on different threads, in either order. Either way one check is
// scheduled, and it clears the block.
TEST_F(HelperListenerDelegateTest, BlockRequestedJustBeforeTheLossIsClearedWhicheverRunsFirst) {
    for (const bool lossLookedAtFirst : {true, false}) {
        SCOPED_TRACE(lossLookedAtFirst ? "loss looked at first" : "block applied first");
        scheduled.clear();
        auto c = admit();
        std::vector<Json> replies;
        ASSERT_TRUE(c->exportedObject()->handleCall("setSleepBlocked:reply:", Json::array({true}),
                                                    [&](Json reply) { replies.push_back(reply); }));
        c->invalidate();
        io.restart();
        io.poll();
        ASSERT_EQ(work.size(), 2u);  // the request, then the look at the loss
        if (lossLookedAtFirst) {
            work.runNewest();
            EXPECT_TRUE(scheduled.empty());  // nothing was blocked yet
        }
        work.runAll();
        EXPECT_EQ(replies, (std::vector<Json>{Json::array({true, nullptr})}));
        EXPECT_TRUE(blocker->isBlocked());

        ASSERT_EQ(scheduled.size(), 1u);
        EXPECT_EQ(scheduled[0].delay, 60.0);
        scheduled[0].task();
        EXPECT_FALSE(blocker->isBlocked());
    }
    EXPECT_TRUE(
        loggedError("no daemon connection for 60.000000s while blocked — clearing sleep block"));
}

TEST_F(HelperListenerDelegateTest, ClientAdmittedWhileTheCheckWaitsForTheBlockerKeepsItsBlock) {
    auto first = admit();
    blocker->set(true);
    lose(first);
    ASSERT_EQ(scheduled.size(), 1u);

    // An apply is in progress (holding the blocker's lock) when the check comes due.
    const int before = lid->entered();
    lid->close();
    std::thread apply([&] { blocker->set(true); });
    lid->waitEntered(before + 1);
    std::thread check([&] { scheduled[0].task(); });
    // Whether or not the check has reached the lock yet, a client is admitted now and asks for
    // the block; the check must see it.
    auto second = admit();
    lid->open();
    apply.join();
    check.join();
    blocker->set(true);  // the new client's request, after the check is done

    EXPECT_TRUE(blocker->isBlocked());
    EXPECT_FALSE(loggedError("clearing sleep block"));
    EXPECT_EQ(delegate->connectionState().connections, 1);
    lose(second);
}

}  // namespace
}  // namespace velantrix::testing
