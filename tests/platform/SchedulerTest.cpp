/*
 * Exercises the scheduler interface through two implementations: a manual scheduler whose clock
 * moves only when the test advances it, and one driven by an asio io_context. The manual tests
 * trace exact timer order and clock readings. The asio tests run real loops and check
 * cancellation, far-off times, and that a scheduler destroyed from its own task runs none of its
 * remaining due timers. One test reads the loop thread's state and context-switch counts from
 * /proc to show that cancelled timers leave no wake-up behind.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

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

    // The posted task runs before the zero-delay timer, and each timer sees the clock set to its
    // own due time, not to the end of the advance.
    scheduler.advance(100);
    EXPECT_EQ(log, (std::vector<std::string>{"posted@1000", "now@1000", "sweep@1030", "once@1045",
                                             "sweep@1060", "sweep@1090"}));
    EXPECT_DOUBLE_EQ(clock.now(), 1100);
    // The sweep last ran at 1090, so it is next due at 1120, 20 past the clock's 1100.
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
    // At time 20 the repeating timer ticks a second time and cancels itself. This timer then
    // cancels other, which was due at that same moment.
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
        // Each every call on the same ScopedTimer cancels the timer it held before, so only the
        // second task runs, twice in the first 10 seconds. Leaving the block then cancels that one
        // as well.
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
    // Cancels itself on its third run, so it logs once and leaves the loop free to run out of
    // work.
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

// A time far beyond what the clock can count (a hold's expiry read from a file, say) is not
// taken for one already past: such a timer does not fire at once.
TEST(AsioScheduler, ATimerBeyondWhatTheClockCountsDoesNotFireAtOnce) {
    asio::io_context io;
    AsioScheduler scheduler(io);
    int far = 0;
    bool near = false;
    for (const double seconds : {1e10, 1e300, std::numeric_limits<double>::infinity()}) {
        scheduler.after(seconds, [&] { ++far; });
        scheduler.every(seconds, [&] { ++far; });
    }
    // Stopping the loop here is needed because the far timers are still pending, so io.run would
    // not return on its own.
    scheduler.after(0.05, [&] {
        near = true;
        io.stop();
    });
    io.run();
    EXPECT_TRUE(near);
    EXPECT_EQ(far, 0);
}

// Context switches of one thread of this process so far.
std::uint64_t switchesOf(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::uint64_t total = 0;
    // Adds up every status line containing ctxt_switches:, which covers both the voluntary and the
    // nonvoluntary counts.
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
            total += std::stoull(line.substr(line.find(':') + 1));
    return total;
}

// True when the first non-blank character after the State: label is S, the sleeping state. False
// when no State line is read.
bool isSleeping(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("State:", 0) == 0)
            return line.find_first_not_of(" \t", 6) == line.find('S', 6);
    return false;
}

// A loop whose timers were all cancelled, or have all run, sleeps until something happens: no
// wake-up comes later for a timer that is gone.
TEST(AsioScheduler, ALoopWithNoTimerLeftIsNeverWokenForOne) {
    asio::io_context io;
    // The work guard keeps io.run from returning while no timer is pending, so the loop thread
    // sleeps instead of exiting.
    auto keepRunning = asio::make_work_guard(io);
    AsioScheduler scheduler(io);
    std::promise<pid_t> loopThread;
    std::thread loop([&] {
        // The kernel thread id is needed to find this thread's entry under /proc/self/task.
        loopThread.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        io.run();
    });
    const pid_t thread = loopThread.get_future().get();
    std::promise<void> ran;
    asio::post(io, [&] {
        scheduler.after(0.01, [&] {
            // Both timers are made and cancelled on the loop thread, and their due times fall
            // inside the 400 ms watch that follows.
            scheduler.cancel(scheduler.after(0.15, [] {}));
            scheduler.cancel(scheduler.every(0.1, [] {}));
            ran.set_value();
        });
    });
    ran.get_future().get();
    // From the moment the loop sleeps again until far past every cancelled timer's time.
    for (int tries = 0; tries < 100 && !isSleeping(thread); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Any context switch in the next 400 ms would mean the loop woke up, for example at a
    // cancelled timer's old due time.
    const std::uint64_t before = switchesOf(thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(switchesOf(thread) - before, 0u);
    // Dropping the guard and stopping the loop lets io.run return, so join does not wait forever.
    keepRunning.reset();
    io.stop();
    loop.join();
}

TEST(AsioScheduler, ATaskMayEndTheSchedulerAndTheTimersDueWithItDoNotRun) {
    asio::io_context io;
    auto scheduler = std::make_unique<AsioScheduler>(io);
    int later = 0;
    // Both timers are due together. The first destroys the scheduler, and the test checks that the
    // second then does not run.
    scheduler->after(0.001, [&] { scheduler.reset(); });
    scheduler->after(0.001, [&] { ++later; });
    io.run();
    EXPECT_EQ(later, 0);
    EXPECT_FALSE(scheduler);
}

}  // namespace
}  // namespace velantrix
