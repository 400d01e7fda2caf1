#include "VelantrixDaemon/monitors/LidStateMonitor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeLidSensor.hpp"
#include "platform/testing/ManualScheduler.hpp"

namespace velantrix {
namespace {

using testing::FakeLidSensor;
using Position = LidReading::Position;

class LidStateMonitorTest : public ::testing::Test {
  protected:
    // Builds the monitor over a sensor that reads `position` at first.
    void build(Position position, std::string watchFailure = {}) {
        auto sensor = std::make_unique<FakeLidSensor>();
        sensor->set(position);
        sensor->watchFailure = std::move(watchFailure);
        lid = sensor.get();
        monitor = std::make_unique<LidStateMonitor>(std::move(sensor), scheduler);
        monitor->onChange = [this](bool closed) { changes.push_back(closed); };
    }

    std::vector<std::string> lines() { return logs.sink().messages("LidMonitor"); }

    testing::ScopedLogCapture logs;
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    FakeLidSensor* lid = nullptr;
    std::unique_ptr<LidStateMonitor> monitor;
    std::vector<bool> changes;
};

TEST_F(LidStateMonitorTest, ALidClosedAtStartIsReadWhileBuildingWithoutACallback) {
    build(Position::closed);
    EXPECT_TRUE(monitor->isLidClosed());
    EXPECT_EQ(lines(), std::vector<std::string>{"lid CLOSED"});
    scheduler.runDue();
    EXPECT_TRUE(changes.empty());
}

TEST_F(LidStateMonitorTest, EachRealChangeIsLoggedAndReportedOnTheMainLoopOnce) {
    build(Position::open);
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_TRUE(lines().empty());

    lid->set(Position::closed);
    ASSERT_TRUE(lid->notify());
    EXPECT_TRUE(changes.empty()) << "a notice from the sensor's thread waits for the main loop";
    scheduler.runDue();
    EXPECT_EQ(changes, std::vector<bool>{true});

    ASSERT_TRUE(lid->notify());  // the same state again: nothing
    scheduler.runDue();

    lid->set(Position::open);
    ASSERT_TRUE(lid->notify());
    scheduler.runDue();
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"lid CLOSED", "lid OPENED"}));
    EXPECT_FALSE(monitor->isLidClosed());
}

TEST_F(LidStateMonitorTest, WithoutALidTheLidIsOpenForTheWholeRun) {
    build(Position::noLid);
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_FALSE(lid->watched());
    monitor->setBlocking(true);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    lid->set(Position::closed);
    scheduler.advance(600);
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_TRUE(changes.empty());
}

TEST_F(LidStateMonitorTest, WithoutChangeNoticesTheLidIsReReadOnlyWhileBlocking) {
    build(Position::open, "no event device readable");
    const auto failures = lines();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("no event device readable"), std::string::npos);

    lid->set(Position::closed);
    scheduler.advance(600);
    EXPECT_TRUE(changes.empty()) << "nothing is polled while not blocking";

    monitor->setBlocking(true);  // read at once, then every 60 s
    scheduler.runDue();
    EXPECT_EQ(changes, std::vector<bool>{true});
    lid->set(Position::open);
    scheduler.advance(59);
    EXPECT_EQ(changes.size(), 1u);
    scheduler.advance(1);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));

    monitor->setBlocking(false);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    lid->set(Position::closed);
    scheduler.advance(600);
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(lines().size(), 3u) << "the missing notices are logged once";
}

TEST_F(LidStateMonitorTest, LosingTheNoticesReadsAtOnceAndThenPollsWhileBlocking) {
    build(Position::open);
    monitor->setBlocking(true);
    EXPECT_EQ(scheduler.pendingTimers(), 0u) << "notices arrive: nothing to poll";
    lid->set(Position::closed);
    ASSERT_TRUE(lid->lose("the lid's input device went away"));
    scheduler.runDue();
    EXPECT_EQ(changes, std::vector<bool>{true});
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "lid change notices lost (the lid's input device went away) — "
                           "re-reading the lid every 60 s while blocking",
                           "lid CLOSED"}));
    lid->set(Position::open);
    scheduler.advance(60);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(LidStateMonitorTest, AnUnreadableSwitchIsLoggedOnceAndCountsAsOpen) {
    build(Position::closed);
    lid->reading = {Position::open, "lid state: unexpected text \"state: ajar\""};
    for (int i = 0; i < 3; ++i) {
        lid->notify();
        scheduler.runDue();
    }
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_EQ(changes, std::vector<bool>{false});
    const auto all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "lid state: unexpected text \"state: ajar\""), 1);
}

TEST_F(LidStateMonitorTest, ANoticeStillQueuedWhenTheMonitorGoesIsDropped) {
    build(Position::open);
    lid->set(Position::closed);
    lid->notify();
    monitor.reset();
    scheduler.runDue();  // must not touch the destroyed monitor
    EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace velantrix
