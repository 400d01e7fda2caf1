/*
 * Tests DisplayHold, which asks logind for an "idle" inhibitor lock without blocking the caller
 * and holds it once granted, and which, on each call wanting the hold, wakes a sleeping built-in
 * display as a background job. With doubles, the test decides when a lock is granted or refused,
 * and an answer takes effect only once settle runs the main loop. A refusal is kept and logged
 * once, and afterAnswer callbacks run when the pending answer arrives. The clamshell check is
 * covered too, and against the fake logind on the system bus with a real thread and loop, the
 * lock's fields, its release and a logind that never answers.
 */
#include "VelantrixDaemon/effectors/DisplayHold.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "platform/AsioScheduler.hpp"
#include "platform/bus/LogindInhibitorLocks.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeInhibitorLocks.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "platform/testing/OwnProcess.hpp"

namespace velantrix {
namespace {

using testing::FakeInhibitorLocks;
using testing::FakeLogin1;

// Counts listings and wakes and returns what the test set; the list starts empty rather than as
// nullopt.
class FakeDisplays final : public Displays {
  public:
    std::optional<std::vector<OnlineDisplay>> displays = std::vector<OnlineDisplay>{};
    DisplayWakeResult wakeResult;
    // mutable because onlineDisplays is const.
    mutable int listings = 0;
    int wakes = 0;

    std::optional<std::vector<OnlineDisplay>> onlineDisplays() const override {
        ++listings;
        return displays;
    }
    DisplayWakeResult wake() override {
        ++wakes;
        return wakeResult;
    }
};

// The two panels differ only in the last field, which the wake tests treat as asleep or awake.
const OnlineDisplay sleepingPanel{"card0-eDP-1", true, true};
const OnlineDisplay awakePanel{"card0-eDP-1", true, false};

// The display hold on doubles: locks the test grants or refuses, displays it puts to sleep, and
// background jobs and main-loop tasks that run when the test says.
struct DisplayHoldTest : ::testing::Test {
    testing::ScopedLogCapture logs;
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    testing::ManualBackgroundWork work;
    FakeInhibitorLocks locks;
    FakeDisplays displays;
    DisplayHold hold{locks, displays, work, scheduler};

    std::vector<std::string> messages() { return logs.sink().messages("DisplayHold"); }
    // The first runDue takes up answers posted to the main loop, runAll runs queued jobs such as a
    // wake, and the second runDue delivers what those jobs posted.
    void settle() {
        scheduler.runDue();
        work.runAll();
        scheduler.runDue();
    }
};

TEST_F(DisplayHoldTest, AsksOnceWithoutWaitingAndHoldsTheLockWhenItComes) {
    hold.setHeld(true);
    hold.setHeld(true);  // a reconcile while the answer is on its way asks nothing more
    // asked records the lock type of each request made.
    EXPECT_EQ(locks.asked, std::vector<std::string>{"idle"});
    EXPECT_TRUE(hold.isAsking());
    EXPECT_FALSE(hold.isHeld());

    ASSERT_TRUE(locks.grant());
    EXPECT_FALSE(hold.isHeld()) << "the answer is taken up on the main loop";
    settle();
    EXPECT_TRUE(hold.isHeld());
    EXPECT_FALSE(hold.isAsking());
    ASSERT_EQ(messages().size(), 1u);
    // The descriptor number varies from run to run, so only the prefix is checked.
    EXPECT_TRUE(messages()[0].starts_with("display hold raised (logind idle lock, descriptor "));

    hold.setHeld(false);
    EXPECT_FALSE(hold.isHeld());
    // Dropping a hold that is already dropped logs nothing more.
    hold.setHeld(false);
    EXPECT_EQ(messages().back(), "display hold dropped");
    EXPECT_EQ(messages().size(), 2u);
}

TEST_F(DisplayHoldTest, ALockThatArrivesWhenNoLongerWantedIsHandedBack) {
    hold.setHeld(true);
    // No longer wanted before the answer: the granted lock is handed back and nothing is logged.
    hold.setHeld(false);
    ASSERT_TRUE(locks.grant());
    settle();
    EXPECT_FALSE(hold.isHeld());
    EXPECT_TRUE(messages().empty());

    // Wanted again later: asked again.
    hold.setHeld(true);
    EXPECT_EQ(locks.asked.size(), 2u);
}

// A refusal is kept, to be told, until a lock is granted: also while the lock is no longer wanted
// and while it is asked for again. Whoever waits for the answer is told once it came.
TEST_F(DisplayHoldTest, ARefusedLockIsLoggedLeavesNothingHeldAndIsAskedAgainNextTime) {
    const std::string why = "cannot take the idle inhibitor lock from logind: not allowed";
    int answered = 0;
    const auto waitForAnswer = [&] { hold.afterAnswer([&] { ++answered; }); };
    // No request is pending, so the callback runs immediately.
    waitForAnswer();
    EXPECT_EQ(answered, 1) << "nothing asked: at once";
    // A sleeping panel, so a wake would show if the hold had been granted.
    displays.displays = std::vector<OnlineDisplay>{sleepingPanel};
    hold.setHeld(true);
    waitForAnswer();
    waitForAnswer();
    ASSERT_TRUE(locks.refuse(why));
    EXPECT_EQ(answered, 1);
    settle();
    // Both waiting callbacks run only after settle: 1 + 2 = 3.
    EXPECT_EQ(answered, 3);
    EXPECT_FALSE(hold.isHeld());
    EXPECT_EQ(hold.refusal(), why);
    EXPECT_EQ(displays.wakes, 0) << "no wake without the hold";
    EXPECT_EQ(messages(), std::vector<std::string>{"display hold not in place: " + why});

    // Refused again: logged once while the same refusal lasts.
    hold.setHeld(true);
    ASSERT_TRUE(locks.refuse(why));
    settle();
    // Still only one error line for the repeated, identical refusal.
    EXPECT_EQ(logs.sink().messages("DisplayHold", LogLevel::error),
              std::vector<std::string>{"display hold not in place: " + why});

    hold.setHeld(false);
    hold.setHeld(true);
    // The refusal survives being unwanted and wanted again, until a grant clears it.
    EXPECT_EQ(hold.refusal(), why);
    waitForAnswer();
    ASSERT_TRUE(locks.grant());
    settle();
    EXPECT_EQ(answered, 4);
    EXPECT_TRUE(hold.isHeld());
    EXPECT_EQ(hold.refusal(), std::nullopt);
    // The first grant with a sleeping panel wakes it once.
    EXPECT_EQ(displays.wakes, 1);
}

TEST_F(DisplayHoldTest, EveryWantedCallWakesASleepingMainDisplayAsABackgroundJob) {
    // The fake grants each request as soon as it is made.
    locks.answerAtOnce = true;
    displays.displays = std::vector<OnlineDisplay>{awakePanel};
    hold.setHeld(true);
    settle();
    EXPECT_EQ(displays.wakes, 0) << "awake already";

    displays.displays = std::vector<OnlineDisplay>{sleepingPanel};
    hold.setHeld(true);
    EXPECT_EQ(displays.wakes, 0) << "the wake (xset) never runs on the main loop";
    hold.setHeld(true);  // one wake at a time
    settle();
    EXPECT_EQ(displays.wakes, 1);
    EXPECT_EQ(messages().back(), "display woken for a display hold");
    hold.setHeld(true);
    settle();
    EXPECT_EQ(displays.wakes, 2);

    // A failed wake is logged on each attempt.
    displays.wakeResult = {DisplayWakeResult::Kind::failed, "xset timed out"};
    hold.setHeld(true);
    settle();
    EXPECT_EQ(messages().back(), "display wake failed: xset timed out");

    // Where the system offers no way, that is said once.
    displays.wakeResult = {DisplayWakeResult::Kind::unavailable, "no X display"};
    const auto said = messages().size();
    hold.setHeld(true);
    settle();
    hold.setHeld(true);
    settle();
    // Two unavailable wakes add only one message.
    EXPECT_EQ(messages().size(), said + 1);
    EXPECT_EQ(messages().back(), "display wake unavailable: no X display");
}

TEST_F(DisplayHoldTest, TheClamshellTestCountsDisplaysOtherThanBuiltInOnes) {
    EXPECT_FALSE(hold.isClamshellWithoutExternalDisplay(false));
    // The lid is open, so the display list is never fetched.
    EXPECT_EQ(displays.listings, 0) << "with the lid open the displays are not asked";

    const OnlineDisplay panel{"card0-eDP-1", true, false};
    const OnlineDisplay monitor{"card0-HDMI-A-1", false, false};
    struct Case {
        std::optional<std::vector<OnlineDisplay>> displays;
        bool clamshell;
    };
    // Sixteen built-in panels push the monitor past the first sixteen displays, so it is ignored
    // and the result is clamshell. An empty list also counts as clamshell, while an unknown list
    // (nullopt) does not.
    std::vector<OnlineDisplay> many(16, panel);
    many.push_back(monitor);  // only the first 16 are looked at
    const Case cases[] = {
        {std::vector<OnlineDisplay>{panel}, true},
        {std::vector<OnlineDisplay>{}, true},
        {std::vector<OnlineDisplay>{panel, monitor}, false},
        {std::vector<OnlineDisplay>{monitor}, false},
        {std::nullopt, false},
        {many, true},
    };
    for (const auto& c : cases) {
        displays.displays = c.displays;
        EXPECT_EQ(hold.isClamshellWithoutExternalDisplay(true), c.clamshell);
    }
}

// The display hold on the real logind client, against the tests' fake logind, on a real loop.
struct DisplayHoldOnTheBus : ::testing::Test {
    FakeLogin1& fake = FakeLogin1::instance();
    // This process's lock count before the test, so locks from earlier tests on the shared fake do
    // not matter.
    const std::size_t before = fake.inhibitors(testing::ownPid()).size();
    asio::io_context io;
    AsioScheduler scheduler{io};
    ThreadBackgroundWork work;
    FakeDisplays displays;
    testing::ScopedLogCapture logs;

    // Runs the loop until the condition holds (20 s at most).
    bool runUntil(const std::function<bool()>& condition) {
        // The work guard keeps run_for running for its full 10 ms even when the loop is idle; 2000
        // rounds give 20 s.
        auto guard = asio::make_work_guard(io);
        for (int i = 0; i < 2000 && !condition(); ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
        return condition();
    }
    // Un-stalls the fake so later tests get answers again.
    void TearDown() override { fake.stall(testing::ownPid(), false); }
};

TEST_F(DisplayHoldOnTheBus, HoldsOneIdleLockFromLogindAndHandsItBack) {
    LogindInhibitorLocks locks(std::make_shared<SystemBusConnection>());
    DisplayHold hold(locks, displays, work, scheduler);
    hold.setHeld(true);
    ASSERT_TRUE(runUntil([&] { return hold.isHeld(); }));
    auto all = fake.inhibitors(testing::ownPid());
    ASSERT_EQ(all.size(), before + 1);
    const auto& lock = all.back();
    EXPECT_EQ(lock.what, "idle");
    EXPECT_EQ(lock.mode, "block");
    EXPECT_EQ(lock.who, "Velantrix");
    EXPECT_EQ(lock.why, "Velantrix: keeping the display on");
    EXPECT_TRUE(lock.open);
    hold.setHeld(false);
    // After the drop, the fake records the lock as closed.
    EXPECT_FALSE(fake.inhibitors(testing::ownPid()).back().open);
}

TEST_F(DisplayHoldOnTheBus, ALogindThatDoesNotAnswerHoldsUpNothingAndEndsInARefusal) {
    fake.stall(testing::ownPid(), true);
    // The lock request gives up after 300 ms.
    LogindInhibitorLocks locks(std::make_shared<SystemBusConnection>(),
                               std::chrono::milliseconds(300));
    DisplayHold hold(locks, displays, work, scheduler);
    const auto start = std::chrono::steady_clock::now();
    hold.setHeld(true);
    // setHeld returns well within 100 ms although logind never answers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // Asking ends when the request times out, and that time-out is taken as a refusal.
    ASSERT_TRUE(runUntil([&] { return !hold.isAsking(); }));
    EXPECT_FALSE(hold.isHeld());
    const auto lines = logs.sink().messages("DisplayHold");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("display hold not in place: cannot take the idle inhibitor lock from "
                            "logind: "),
              std::string::npos)
        << lines[0];
}

}  // namespace
}  // namespace velantrix
