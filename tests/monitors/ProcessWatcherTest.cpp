/*
 * Checks that ProcessWatcher registers each process id with its exit source once and forgets it as
 * soon as the source reports an exit. It also checks that the watcher delivers onProcessExit
 * later, through the scheduler, rather than inside the source's callback. The fixture pairs a
 * FakeExitSource with a ManualScheduler, so each test fires exits and runs the main loop by hand.
 * The Linux tests use the pidfd source on its own thread, real child processes and an asio
 * io_context as the main loop. They wait against a deadline, so a missing report fails the test
 * instead of hanging it.
 */
#include "VelantrixDaemon/monitors/ProcessWatcher.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/AsioScheduler.hpp"
#include "platform/linux/PidfdExitSource.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ManualScheduler.hpp"

namespace velantrix {
namespace {

using testing::ManualClock;
using testing::ManualScheduler;

// An exit source driven by the test: it reports exits when told to, on the test's thread.
class FakeExitSource final : public ProcessExitSource {
  public:
    // What start() returns; set it to false to model a source that could not start.
    bool startSucceeds = true;
    std::set<std::int32_t> gone;  // registrations of these fail
    // Every pid passed to watch(), in call order and with duplicates, so tests can count
    // registrations.
    std::vector<std::int32_t> registered;
    bool stopped = false;

    // Keeps the callback so that exit() can invoke it later.
    bool start(Notify notify) override {
        notify_ = std::move(notify);
        return startSucceeds;
    }
    bool watch(std::int32_t pid) override {
        registered.push_back(pid);
        return gone.count(pid) == 0;
    }
    void stop() override { stopped = true; }
    // Calls the stored callback synchronously, standing in for the real source's own thread.
    void exit(std::int32_t pid) { notify_(pid); }

  private:
    Notify notify_;
};

struct ProcessWatcherTest : ::testing::Test {
    ManualClock clock;
    ManualScheduler scheduler{clock};
    FakeExitSource source;
    // Held by pointer so a test can destroy the watcher mid-test with reset(). It is declared
    // after the scheduler and source, so it is destroyed before them.
    std::unique_ptr<ProcessWatcher> watcher = std::make_unique<ProcessWatcher>(scheduler, source);
    std::vector<std::int32_t> reported;

    // Sets the callback before start(); tests that skip this helper leave the watcher unstarted.
    void startWatcher() {
        watcher->onProcessExit = [this](std::int32_t pid) { reported.push_back(pid); };
        watcher->start();
    }
};

TEST_F(ProcessWatcherTest, AnExitIsReportedOnTheMainLoopOnceEvenWhenWatchedTwice) {
    startWatcher();
    watcher->watch(4242);
    watcher->watch(4242);
    // The second watch() of the same pid never reaches the source.
    EXPECT_EQ(source.registered, std::vector<std::int32_t>{4242});
    EXPECT_TRUE(watcher->isWatching(4242));

    source.exit(4242);
    EXPECT_FALSE(watcher->isWatching(4242)) << "forgotten before the exit is reported";
    EXPECT_TRUE(reported.empty()) << "reported through the main loop, not from the source";
    // Runs the task the exit posted, which is what delivers the report.
    scheduler.runDue();
    EXPECT_EQ(reported, std::vector<std::int32_t>{4242});
}

TEST_F(ProcessWatcherTest, IdsBelowOneAreIgnored) {
    startWatcher();
    watcher->watch(0);
    watcher->watch(-1);
    scheduler.runDue();
    EXPECT_TRUE(source.registered.empty());
    EXPECT_TRUE(reported.empty());
}

TEST_F(ProcessWatcherTest, AProcessThatCannotBeRegisteredIsReportedAsExitedAtOnce) {
    startWatcher();
    // With the id in gone, the fake's watch() returns false for it.
    source.gone.insert(77);
    watcher->watch(77);
    EXPECT_FALSE(watcher->isWatching(77));
    EXPECT_TRUE(reported.empty());
    scheduler.runDue();
    EXPECT_EQ(reported, std::vector<std::int32_t>{77});
}

TEST_F(ProcessWatcherTest, AnIdWhoseExitWasReportedCanBeWatchedAgain) {
    startWatcher();
    watcher->watch(500);
    source.exit(500);
    scheduler.runDue();
    watcher->watch(500);  // the id was reused by a new process
    EXPECT_EQ(source.registered, (std::vector<std::int32_t>{500, 500}));
    source.exit(500);
    scheduler.runDue();
    EXPECT_EQ(reported, (std::vector<std::int32_t>{500, 500}));
}

TEST_F(ProcessWatcherTest, WithoutAStartedSourceNothingIsWatchedOrReported) {
    // Watched before start(), so it is never registered, even though the start below runs.
    watcher->watch(10);  // before start
    source.startSucceeds = false;
    startWatcher();
    watcher->watch(11);
    scheduler.runDue();
    EXPECT_TRUE(source.registered.empty());
    EXPECT_FALSE(watcher->isWatching(11));
    EXPECT_TRUE(reported.empty());
}

TEST_F(ProcessWatcherTest, AnExitPostedBeforeTheWatcherWentIsDroppedAndTheSourceIsStopped) {
    startWatcher();
    watcher->watch(9);
    source.exit(9);
    // Destroying the watcher must stop the source and invalidate the task already posted for pid
    // 9.
    watcher.reset();
    EXPECT_TRUE(source.stopped);
    scheduler.runDue();
    EXPECT_TRUE(reported.empty());
}

// The real source on its own thread, with real processes, hopping to a real main loop.
TEST(ProcessWatcherOnLinuxTest, ReportsTheExitOfARealChildOnTheMainLoopThread) {
    asio::io_context io;
    // Without the guard, run_one_for could return at once while the queue is empty, before the
    // source thread posts anything.
    auto keepRunning = asio::make_work_guard(io);  // posts come from another thread
    AsioScheduler scheduler(io);
    PidfdExitSource source{Logger("morvane.velantrix.daemon", "ProcessWatcher")};
    ProcessWatcher watcher(scheduler, source);
    std::vector<std::int32_t> reported;
    std::thread::id reportedOn;
    watcher.onProcessExit = [&](std::int32_t pid) {
        reported.push_back(pid);
        reportedOn = std::this_thread::get_id();
    };
    watcher.start();

    testing::ChildProgram child("/bin/cat", {"cat"});
    const auto pid = child.pid();
    // Watched before finish(), so the exit is caught through the registration, not a failed one.
    watcher.watch(pid);
    child.finish();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Pumps the loop in 100 ms slices until a report arrives or the 20 s deadline passes.
    while (reported.empty() && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reported, std::vector<std::int32_t>{pid});
    // The callback ran on the thread that pumps the io_context, not on the source's thread.
    EXPECT_EQ(reportedOn, std::this_thread::get_id());

    watcher.watch(pid);  // gone now: reported again at once
    // This wait shares the first deadline, so both waits together are limited to 20 s.
    while (reported.size() < 2 && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reported, (std::vector<std::int32_t>{pid, pid}));
}

// Exits arrive on the source's thread while the main thread keeps watching: each process is
// reported once however often it was watched, and every one can be watched again once reported.
TEST(ProcessWatcherOnLinuxTest, ManyProcessesWatchedTwiceAreEachReportedOnceAndCanBeWatchedAgain) {
    asio::io_context io;
    auto keepRunning = asio::make_work_guard(io);
    AsioScheduler scheduler(io);
    PidfdExitSource source{Logger("morvane.velantrix.daemon", "ProcessWatcher")};
    ProcessWatcher watcher(scheduler, source);
    std::map<std::int32_t, int> reports;
    std::size_t reported = 0;
    watcher.onProcessExit = [&](std::int32_t pid) {
        ++reports[pid];
        ++reported;
    };
    watcher.start();

    // With 200 children, each watched twice, registrations race with exits arriving on the source
    // thread.
    constexpr std::size_t kProcesses = 200;
    std::vector<std::int32_t> pids;
    for (std::size_t i = 0; i < kProcesses; ++i) {
        testing::ChildProgram child("/bin/cat", {"cat"});
        pids.push_back(child.pid());
        watcher.watch(child.pid());
        watcher.watch(child.pid());
        child.finish();  // reported on the source's thread while the next ones are watched
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reported < kProcesses && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    // Runs every ready handler without blocking, so a duplicate report is counted before the
    // checks.
    io.poll();  // anything reported twice would be posted by now
    // Stops here if any pid is missing, because the loop below would otherwise create zero entries
    // in reports.
    ASSERT_EQ(reports.size(), kProcesses);
    for (const auto pid : pids) {
        EXPECT_EQ(reports[pid], 1) << "process " << pid;
        EXPECT_FALSE(watcher.isWatching(pid));
    }

    for (const auto pid : pids)
        watcher.watch(pid);  // gone now: reported again at once
    while (reported < 2 * kProcesses && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    for (const auto pid : pids)
        EXPECT_EQ(reports[pid], 2) << "process " << pid;
}

}  // namespace
}  // namespace velantrix
