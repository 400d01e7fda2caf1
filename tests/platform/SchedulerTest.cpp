#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "platform/AsioScheduler.hpp"
#include "platform/testing/ManualScheduler.hpp"

namespace velantrix {
namespace {

using testing::ManualClock;
using testing::ManualScheduler;

TEST(ManualScheduler, RunsTimersInDueOrderWithTheClockAtEachTimersTime) {
    ManualClock clock(1000);
    ManualScheduler scheduler(clock);
    std::vector<std::string> log;
    const auto note = [&](std::string what) {
        return [&, what] { log.push_back(what + "@" + std::to_string(int(clock.now()))); };
    };
    scheduler.every(30, note("sweep"));
    scheduler.after(45, note("once"));
    scheduler.after(0, note("now"));
    scheduler.post(note("posted"));

    scheduler.advance(100);
    EXPECT_EQ(log, (std::vector<std::string>{"posted@1000", "now@1000", "sweep@1030", "once@1045",
                                             "sweep@1060", "sweep@1090"}));
    EXPECT_DOUBLE_EQ(clock.now(), 1100);
    EXPECT_DOUBLE_EQ(scheduler.nextDueIn(), 20);
}

TEST(ManualScheduler, ACancelledTimerNeverRunsEvenFromItsOwnTaskOrAnotherDueAtTheSameTime) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    int ticks = 0;
    int late = 0;
    Scheduler::TimerId repeating = 0;
    Scheduler::TimerId other = 0;
    repeating = scheduler.every(10, [&] {
        if (++ticks == 2)
            scheduler.cancel(repeating);
    });
    scheduler.after(20, [&] { scheduler.cancel(other); });
    other = scheduler.after(20, [&] { ++late; });
    scheduler.advance(100);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST(ScopedTimer, ReplacingOrDestroyingCancels) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    int first = 0;
    int second = 0;
    {
        ScopedTimer timer(scheduler);
        timer.every(5, [&] { ++first; });
        timer.every(5, [&] { ++second; });
        scheduler.advance(10);
        EXPECT_TRUE(timer.isActive());
    }
    scheduler.advance(10);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 2);
}

TEST(AsioScheduler, RunsTimersAndPostsOnTheLoopAndHonoursCancel) {
    asio::io_context io;
    AsioScheduler scheduler(io);
    std::vector<std::string> log;
    int ticks = 0;
    Scheduler::TimerId repeating = scheduler.every(0.002, [&] {
        if (++ticks == 3) {
            scheduler.cancel(repeating);
            log.push_back("ticked");
        }
    });
    const auto cancelled = scheduler.after(0.001, [&] { log.push_back("cancelled"); });
    scheduler.cancel(cancelled);
    scheduler.after(0.010, [&] { log.push_back("once"); });
    scheduler.post([&] { log.push_back("posted"); });
    io.run();  // returns once no timer is left
    // A loaded machine may run the one-shot timer between the repeating timer's late runs, so
    // only the posted task's place is certain.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.front(), "posted");
    EXPECT_EQ(std::count(log.begin(), log.end(), "ticked"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "once"), 1);
    EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace velantrix
