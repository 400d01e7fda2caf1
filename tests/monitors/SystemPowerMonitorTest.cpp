/*
 * Tests SystemPowerMonitor against a fake sleep source under a manually stepped scheduler, then
 * once against logind over a real system bus. Each fixture test builds a monitor that owns the
 * fake, keeps a raw pointer so it can drive the fake, and counts onWake calls. Events,
 * availability changes and sleep answers sent through the fake take effect only when
 * scheduler.runDue() runs the posted main-loop work. The tests therefore check state both before
 * and after that call. Errors are read back from the captured "PowerMonitor" log channel.
 */
#include "VelantrixDaemon/monitors/SystemPowerMonitor.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "platform/AsioScheduler.hpp"
#include "platform/bus/LogindSystemSleep.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/FakeSystemSleep.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix {
namespace {

using testing::FakeSystemSleep;
using Event = SystemSleep::Event;

class SystemPowerMonitorTest : public ::testing::Test {
  protected:
    // The raw pointer is taken before the fake moves into the monitor, so system is valid only
    // while monitor lives. A failure text makes the first watch fail, as the second test shows.
    void build(std::string watchFailure = {}) {
        auto fake = std::make_unique<FakeSystemSleep>();
        fake->watchFailure = std::move(watchFailure);
        system = fake.get();
        monitor = std::make_unique<SystemPowerMonitor>(std::move(fake), scheduler);
        monitor->onWake = [this] { ++wakes; };
        // Runs the answer to the subscription made during construction, so isRegistered already
        // reflects it when build returns.
        scheduler.runDue();
    }

    std::vector<std::string> errors() {
        return logs.sink().messages("PowerMonitor", LogLevel::error);
    }

    testing::ScopedLogCapture logs;
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    FakeSystemSleep* system = nullptr;
    std::unique_ptr<SystemPowerMonitor> monitor;
    int wakes = 0;
};

TEST_F(SystemPowerMonitorTest, OnlyAWakeCallsOnWakeAndOnlyOnTheMainLoop) {
    build();
    EXPECT_TRUE(monitor->isRegistered());
    ASSERT_TRUE(system->send(Event::willSleep));
    scheduler.runDue();
    EXPECT_EQ(wakes, 0);

    ASSERT_TRUE(system->send(Event::hasWoken));
    // The wake is only queued at this point; onWake runs on the next runDue, which is what keeps
    // it on the main loop.
    EXPECT_EQ(wakes, 0);
    scheduler.runDue();
    EXPECT_EQ(wakes, 1);
    // A repeated wake is reported again: wakes are not collapsed into one.
    ASSERT_TRUE(system->send(Event::hasWoken));
    scheduler.runDue();
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(errors().empty());
}

TEST_F(SystemPowerMonitorTest, WithoutNoticesItLogsOnceUntilTheyCome) {
    build("no system bus (No such file or directory)");
    EXPECT_FALSE(monitor->isRegistered());
    // The failure is reported a second time, yet a single error line is expected, so the outage is
    // logged once rather than once per report.
    system->setAvailable(false, "no system bus (No such file or directory)");
    scheduler.runDue();
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "cannot receive the system's sleep and wake notices (no system bus "
                            "(No such file or directory)) — wake re-assertion disabled until the "
                            "system bus answers"});

    ASSERT_TRUE(system->setAvailable(true));
    scheduler.runDue();
    EXPECT_TRUE(monitor->isRegistered());
    ASSERT_TRUE(system->send(Event::hasWoken));
    scheduler.runDue();
    EXPECT_EQ(wakes, 1);
}

TEST_F(SystemPowerMonitorTest, LosingTheNoticesIsLoggedAndTheirReturnToo) {
    build();
    ASSERT_TRUE(system->setAvailable(false, "the system bus connection was lost"));
    scheduler.runDue();
    EXPECT_FALSE(monitor->isRegistered());
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "lost the system's sleep and wake notices (the system bus connection "
                            "was lost) — wake re-assertion disabled until the system bus answers"});
    ASSERT_TRUE(system->setAvailable(true));
    scheduler.runDue();
    EXPECT_TRUE(monitor->isRegistered());
    EXPECT_TRUE(logs.sink().contains("receiving the system's sleep and wake notices again"));
}

TEST_F(SystemPowerMonitorTest, ARefusedSleepRequestIsLoggedWithItsCodeAndNotRetried) {
    build();
    monitor->sleepNow();
    scheduler.runDue();
    EXPECT_EQ(system->sleepRequests, 1);
    EXPECT_TRUE(errors().empty());

    // The expected error line must carry both the numeric code and the bus message text.
    system->sleepFailure = SystemSleepError(EACCES, "Access denied (org.freedesktop.DBus.Error)");
    monitor->sleepNow();
    // The request reaches the fake at once; only the refusal is handled later, on the main loop.
    EXPECT_EQ(system->sleepRequests, 2);
    EXPECT_TRUE(errors().empty()) << "the answer is taken up on the main loop";
    scheduler.runDue();
    // The count stays at 2 after the refusal is handled, so a refused request is not retried.
    EXPECT_EQ(system->sleepRequests, 2);
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::to_string(EACCES)), std::string::npos);
    EXPECT_NE(lines[0].find("Access denied"), std::string::npos);
}

TEST_F(SystemPowerMonitorTest, AWakeStillQueuedWhenTheMonitorGoesIsDropped) {
    build();
    system->send(Event::hasWoken);
    // The wake is still queued when the monitor goes, so the later runDue must not reach the
    // destroyed monitor or call onWake.
    monitor.reset();
    scheduler.runDue();
    EXPECT_EQ(wakes, 0);
}

// Polls the loop in 10 ms slices, up to 2000 of them (about 20 s), until the asynchronous
// subscription answer arrives.
TEST(SystemPowerMonitorOnTheBus, LogindsWakeReachesOnWakeOnTheMainLoopAndSleepNowSuspends) {
    testing::FakeLogin1& fake = testing::FakeLogin1::instance();
    asio::io_context io;
    AsioScheduler scheduler(io);
    SystemPowerMonitor monitor(
        std::make_unique<LogindSystemSleep>(std::make_shared<SystemBusConnection>()), scheduler);
    // The work guard keeps run_for from returning early while the loop has no pending work.
    auto work = asio::make_work_guard(io);
    // Subscribed without waiting: the answer comes later, on the main loop.
    for (int i = 0; i < 2000 && !monitor.isRegistered(); ++i)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(monitor.isRegistered());
    int wakes = 0;
    std::thread::id wokeOn;
    monitor.onWake = [&] {
        ++wakes;
        wokeOn = std::this_thread::get_id();
        io.stop();
    };
    // A PrepareForSleep(false) signal is logind's notice of a wake; at least one receiver must get
    // it.
    ASSERT_GE(fake.emitPrepareForSleep(testing::ownPid(), false), 1u);
    // Clears any stopped state left by an earlier run, so the loop can run again.
    io.restart();
    io.run_for(std::chrono::seconds(20));  // a bound only: onWake stops the loop
    EXPECT_EQ(wakes, 1);
    // The loop ran on this thread, so the matching id shows onWake came through the main loop and
    // not the bus thread.
    EXPECT_EQ(wokeOn, std::this_thread::get_id());

    const auto before = fake.suspends(testing::ownPid());
    monitor.sleepNow();  // asked on the bus thread
    EXPECT_TRUE(
        testing::eventually([&] { return fake.suspends(testing::ownPid()) == before + 1; }));
}

}  // namespace
}  // namespace velantrix
