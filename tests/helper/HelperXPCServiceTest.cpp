#include "VelantrixHelper/HelperXPCService.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/ManualTaskQueue.hpp"
#include "tests/support/RecordingSleepSwitches.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

class HelperXPCServiceTest : public ::testing::Test {
  protected:
    ScopedLogCapture capture;
    TempDir dir;
    std::string exe = dir.write("bin/VelantrixHelper", "old build");
    std::shared_ptr<SwitchJournal> journal = std::make_shared<SwitchJournal>();
    std::shared_ptr<RecordingClamshell> lid = std::make_shared<RecordingClamshell>(journal);
    std::shared_ptr<SleepBlocker> blocker =
        std::make_shared<SleepBlocker>(std::make_shared<RecordingIdleAssertion>(journal), lid);
    ManualTaskQueue work;
    std::mutex eventsMutex;  // exits may come from another thread
    std::vector<std::string> events;
    std::shared_ptr<HelperXPCService> service = std::make_shared<HelperXPCService>(
        blocker, 1000, ExecutableStaleness(exe), work.poster(), [this](int status) {
            std::lock_guard lock(eventsMutex);
            events.push_back("exit " + std::to_string(status));
        });

    // An update writes a new file and renames it over the old one.
    void replaceExecutable() {
        const std::string fresh = dir.write("bin/VelantrixHelper.new", "new build, longer");
        std::filesystem::rename(fresh, exe);
    }
    void block(bool blocked) {
        service->setSleepBlocked(blocked, [this](bool isBlocked, std::optional<DomainError> e) {
            events.push_back(std::string("reply ") + (isBlocked ? "true" : "false") +
                             (e ? " error" : ""));
        });
        work.runAll();
    }
};

TEST_F(HelperXPCServiceTest, UnblockOnAReplacedExecutableRepliesThenExits) {
    block(true);
    replaceExecutable();
    block(true);
    EXPECT_EQ(events, (std::vector<std::string>{"reply true", "reply true"}));
    block(false);
    EXPECT_EQ(events,
              (std::vector<std::string>{"reply true", "reply true", "reply false", "exit 0"}));
    EXPECT_TRUE(capture.sink().contains("Helper binary replaced by an update"));
}

// The update exit waits for the machine to be unblocked, not merely this user: another user's
// block keeps the old helper (and its locks) in place, and the reply says the machine is blocked.
TEST_F(HelperXPCServiceTest, AnUnblockOnAReplacedExecutableWhileAnotherUserBlocksStays) {
    auto other = std::make_shared<HelperXPCService>(blocker, 1001, ExecutableStaleness(exe),
                                                    work.poster(), [](int) {});
    other->setSleepBlocked(true, [](bool, std::optional<DomainError>) {});
    block(true);
    replaceExecutable();
    block(false);
    EXPECT_EQ(events, (std::vector<std::string>{"reply true", "reply true"}));
    EXPECT_TRUE(blocker->isBlocked());

    other->setSleepBlocked(false, [](bool, std::optional<DomainError>) {});
    work.runAll();
    EXPECT_FALSE(blocker->isBlocked());
    block(false);
    EXPECT_EQ(events,
              (std::vector<std::string>{"reply true", "reply true", "reply false", "exit 0"}));
}

// An unblock applied while another user's block waits in the queue behind it: that block is
// wanted already, so the update exit must not drop it (it would come back only with the next
// helper and the daemon's retry). The exit comes once nobody wants the block any more.
TEST_F(HelperXPCServiceTest, TheUpdateExitWaitsForABlockStillQueued) {
    auto other = std::make_shared<HelperXPCService>(
        blocker, 1001, ExecutableStaleness(exe), work.poster(),
        [this](int status) { events.push_back("other's exit " + std::to_string(status)); });
    block(true);
    replaceExecutable();
    // Both taken before either is applied.
    service->setSleepBlocked(false, [this](bool isBlocked, std::optional<DomainError>) {
        events.push_back(std::string("reply ") + (isBlocked ? "true" : "false"));
    });
    other->setSleepBlocked(true, [this](bool isBlocked, std::optional<DomainError>) {
        events.push_back(std::string("other's reply ") + (isBlocked ? "true" : "false"));
    });
    work.runAll();
    EXPECT_EQ(events,
              (std::vector<std::string>{"reply true", "reply false", "other's reply true"}));
    EXPECT_TRUE(blocker->isBlocked());

    events.clear();
    other->setSleepBlocked(
        false, [this](bool, std::optional<DomainError>) { events.push_back("other's reply"); });
    work.runAll();
    EXPECT_EQ(events, (std::vector<std::string>{"other's reply", "other's exit 0"}));
}

TEST_F(HelperXPCServiceTest, VersionAnswersAtOnceAndExitsOnlyWhenReplacedAndNotBlocked) {
    std::string version;
    service->version([&](std::string v) { version = v; });
    EXPECT_EQ(version, "1.11.0");  // before any worker ran
    work.runAll();
    EXPECT_TRUE(events.empty());

    block(true);
    replaceExecutable();
    service->version([](std::string) {});
    work.runAll();
    EXPECT_EQ(events, (std::vector<std::string>{"reply true"}));

    events.clear();
    // The user's wish lifted, as the dead-man check does, without a stale check of its own.
    if (blocker->forget(1000, {}))
        blocker->applyQueued();
    service->version([](std::string) {});
    work.runAll();
    EXPECT_EQ(events, (std::vector<std::string>{"exit 0"}));
}

// Version requests are answered at once, so an admitted peer can send them as fast as it writes
// while an apply keeps the workers busy: their stale checks must not pile up behind the apply
// (without bound, and ahead of other users' requests). One waits at a time; once it has started,
// the next request brings a fresh one.
TEST_F(HelperXPCServiceTest, AFloodOfVersionRequestsLeavesOneStaleCheckWaiting) {
    int replies = 0;
    for (int i = 0; i < 10000; ++i)
        service->version([&](std::string) { ++replies; });
    EXPECT_EQ(replies, 10000);
    EXPECT_EQ(work.size(), 1u);

    replaceExecutable();
    work.runAll();
    EXPECT_EQ(events, (std::vector<std::string>{"exit 0"}));
    service->version([](std::string) {});
    EXPECT_EQ(work.size(), 1u);
}

// A version request's stale check and an unblock run on different threads. The check that sees
// the block off must not end the process before the unblock's reply was handed over.
TEST_F(HelperXPCServiceTest, AStaleExitThatSeesTheUnblockComesAfterItsReply) {
    block(true);
    replaceExecutable();
    events.clear();
    service->version([](std::string) {});  // its stale check waits in the queue
    std::thread check;
    service->setSleepBlocked(false, [&](bool, std::optional<DomainError>) {
        // The check gets its turn now, on a thread of its own, and has every chance to exit.
        check = std::thread([&] { work.runOne(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < deadline) {
            std::lock_guard lock(eventsMutex);
            if (!events.empty())
                break;
        }
        std::lock_guard lock(eventsMutex);
        events.push_back("reply false");
    });
    ASSERT_EQ(work.size(), 2u);
    work.runNewest();  // the unblock
    check.join();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "reply false");
    EXPECT_EQ(events[1], "exit 0");
}

TEST_F(HelperXPCServiceTest, FailedBlockRepliesTheStateReachedWithTheErrorAndLogsIt) {
    lid->failWith = std::make_exception_ptr(
        DomainError("Velantrix.Helper.SleepBlocker", 5, "inhibitor refused"));
    std::optional<DomainError> error;
    bool state = true;
    service->setSleepBlocked(true, [&](bool isBlocked, std::optional<DomainError> e) {
        state = isBlocked;
        error = e;
    });
    work.runAll();
    EXPECT_FALSE(state);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is("Velantrix.Helper.SleepBlocker", 5));
    EXPECT_EQ(error->description(), "inhibitor refused");
    EXPECT_TRUE(capture.sink().contains("setSleepBlocked(true) failed: inhibitor refused"));
    EXPECT_TRUE(capture.sink().contains("the daemon of uid 1000 wants the sleep block"));

    service->sleepBlockedState([&](bool b) { state = b; });
    work.runAll();
    EXPECT_FALSE(state);
}

// A change of the block is one line above debug level in the journal, whatever the requests and
// the locks it took; the details are debug lines. While the daemon blocks it sends its wish again
// on a steady period: those resends change nothing and leave nothing above debug level.
TEST(HelperXPCServiceLogTest, AChangeOfTheBlockIsOneLineAboveDebugAndAResendNone) {
    ScopedLogCapture capture;
    FakeLogin1::instance();
    ManualTaskQueue work;
    auto blocker = SleepBlocker::makeLogind();
    auto service = std::make_shared<HelperXPCService>(
        blocker, 1000, ExecutableStaleness(std::nullopt), work.poster(), [](int) {});
    std::size_t mark = 0;
    // The lines since the last look, each "level message" for those above debug.
    auto since = [&] {
        const auto lines = capture.sink().lines();
        std::vector<std::string> loud;
        for (std::size_t i = mark; i < lines.size(); ++i)
            if (lines[i].level != LogLevel::debug)
                loud.push_back(lines[i].message);
        const bool any = lines.size() > mark;
        mark = lines.size();
        EXPECT_TRUE(any);
        return loud;
    };
    auto ask = [&](bool wish) {
        service->setSleepBlocked(wish, [](bool, std::optional<DomainError>) {});
        work.runAll();
    };
    since();
    ask(true);
    EXPECT_EQ(since(), (std::vector<std::string>{
                           "sleep block on: logind's sleep:idle and handle-lid-switch locks held",
                       }));
    for (int resend = 0; resend < 3; ++resend) {
        ask(true);
        EXPECT_EQ(since(), std::vector<std::string>{});
    }
    ask(false);
    EXPECT_EQ(since(), std::vector<std::string>{"sleep block off: logind's locks handed back"});
    ask(false);
    EXPECT_EQ(since(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velantrix::testing
