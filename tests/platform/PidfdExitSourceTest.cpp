/*
 * Checks PidfdExitSource. After start it reports each watched pid through the notify callback,
 * from its own thread, as the process ends. watch fails before start, after stop, for 0 and -1,
 * and for a pid already reaped, and stop may be called twice. Exits gathers the reported pids
 * under a mutex, and eventually polls until the expected count arrives. The last test also checks
 * that each reported process leaves no descriptor open.
 */
#include "platform/linux/PidfdExitSource.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/testing/ChildProgram.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix {
namespace {

using testing::ChildProgram;
using testing::eventually;

// A child that waits for its standard input to end.
ChildProgram waitingChild() {
    return ChildProgram("/bin/cat", {"cat"});
}

// Collects what the source's thread reports.
class Exits {
  public:
    ProcessExitSource::Notify notify() {
        return [this](std::int32_t pid) {
            // The lock is taken because the callback runs on the source's thread while the test
            // reads pids from its own.
            std::lock_guard lock(mutex_);
            pids_.push_back(pid);
        };
    }
    // Returns a copy, so callers compare it after the lock is released.
    std::vector<std::int32_t> pids() const {
        std::lock_guard lock(mutex_);
        return pids_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::int32_t> pids_;
};

TEST(PidfdExitSourceTest, ReportsEachWatchedExitOnceInTheOrderTheProcessesEnd) {
    Exits exits;
    PidfdExitSource source{Logger("morvane.velantrix.daemon", "ProcessWatcher")};
    ASSERT_TRUE(source.start(exits.notify()));
    ChildProgram first = waitingChild();
    ChildProgram second = waitingChild();
    const auto firstPid = first.pid(), secondPid = second.pid();
    ASSERT_TRUE(source.watch(firstPid));
    ASSERT_TRUE(source.watch(secondPid));

    // The second child ends first, so the report order must follow the ending order, not the watch
    // order.
    second.finish();
    ASSERT_TRUE(eventually([&] { return exits.pids().size() == 1; }));
    first.finish();
    ASSERT_TRUE(eventually([&] { return exits.pids().size() == 2; }));
    EXPECT_EQ(exits.pids(), (std::vector<std::int32_t>{secondPid, firstPid}));
}

TEST(PidfdExitSourceTest, AProcessThatEndedButIsNotReapedYetIsReportedAtOnce) {
    Exits exits;
    PidfdExitSource source{Logger("morvane.velantrix.daemon", "ProcessWatcher")};
    ASSERT_TRUE(source.start(exits.notify()));
    ChildProgram child("/bin/sh", {"sh", "-c", "exit 0"});
    siginfo_t info{};
    // Waits for the end without reaping: the child stays a zombie until the test lets it go.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);

    // watch comes after the process has already ended, so the source must notice an exit that
    // happened before it was watched.
    ASSERT_TRUE(source.watch(child.pid()));
    const auto pid = child.pid();
    ASSERT_TRUE(eventually([&] { return exits.pids() == std::vector<std::int32_t>{pid}; }));
}

TEST(PidfdExitSourceTest, AGoneProcessOrABadIdCannotBeWatched) {
    Exits exits;
    PidfdExitSource source{Logger("morvane.velantrix.daemon", "ProcessWatcher")};
    // Without start, watch fails even for this live process.
    EXPECT_FALSE(source.watch(::getpid())) << "not started";
    ASSERT_TRUE(source.start(exits.notify()));
    ChildProgram child = waitingChild();
    const auto pid = child.pid();
    child.finish();  // ended and reaped: the id names nothing now
    EXPECT_FALSE(source.watch(pid));
    // 0 and -1 are refused as ids naming no single process.
    EXPECT_FALSE(source.watch(0));
    EXPECT_FALSE(source.watch(-1));
}

TEST(PidfdExitSourceTest, AfterStopNothingIsReportedAndStopIsIdempotent) {
    Exits exits;
    PidfdExitSource source{Logger("morvane.velantrix.daemon", "ProcessWatcher")};
    ASSERT_TRUE(source.start(exits.notify()));
    ChildProgram child = waitingChild();
    ASSERT_TRUE(source.watch(child.pid()));
    source.stop();
    // The second stop must be harmless; after it, watch fails and the child's exit is never
    // reported.
    source.stop();
    child.finish();
    EXPECT_FALSE(source.watch(::getpid()));
    EXPECT_TRUE(exits.pids().empty());
}

// Counts the entries of /proc/self/fd, including the one the iterator itself holds open, so counts
// taken the same way compare.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Many watched processes come and go while the main thread keeps adding more: every exit is
// reported once, and every pidfd is closed once its exit is reported.
TEST(PidfdExitSourceTest, ManyShortLivedProcessesLeaveNoDescriptorBehind) {
    Exits exits;
    PidfdExitSource source{Logger("morvane.velantrix.daemon", "ProcessWatcher")};
    ASSERT_TRUE(source.start(exits.notify()));
    const std::size_t before = openDescriptors();
    // 2000 children in batches of 100; after each batch the test waits for every report before
    // sampling the descriptor count.
    constexpr std::size_t kProcesses = 2000;
    constexpr std::size_t kBatch = 100;
    std::size_t mostOpen = 0;
    for (std::size_t done = 0; done < kProcesses; done += kBatch) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            ChildProgram child = waitingChild();
            ASSERT_TRUE(source.watch(child.pid()));
            child.finish();  // ends while the next one is being watched
        }
        ASSERT_TRUE(eventually([&] { return exits.pids().size() == done + kBatch; }));
        mostOpen = std::max(mostOpen, openDescriptors());
    }
    EXPECT_EQ(exits.pids().size(), kProcesses);
    // The highest sample may exceed the first count by at most two.
    EXPECT_LE(mostOpen, before + 2) << "a pidfd of a reported exit was left open";
}

}  // namespace
}  // namespace velantrix
