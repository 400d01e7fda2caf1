#include "VelantrixDaemon/monitors/SystemPowerMonitor.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeSystemSleep.hpp"
#include "platform/testing/ManualScheduler.hpp"

namespace velantrix {
namespace {

using testing::FakeSystemSleep;
using Event = SystemSleep::Event;

class SystemPowerMonitorTest : public ::testing::Test {
  protected:
    void build(std::string watchFailure = {}) {
        auto fake = std::make_unique<FakeSystemSleep>();
        fake->watchFailure = std::move(watchFailure);
        system = fake.get();
        monitor = std::make_unique<SystemPowerMonitor>(std::move(fake), scheduler);
        monitor->onWake = [this] { ++wakes; };
    }

    std::vector<testing::LogLine> errors() {
        std::vector<testing::LogLine> out;
        for (const auto& line : logs.sink().lines())
            if (line.category == "PowerMonitor" && line.level == LogLevel::error)
                out.push_back(line);
        return out;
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
    EXPECT_EQ(wakes, 0);
    scheduler.runDue();
    EXPECT_EQ(wakes, 1);
    ASSERT_TRUE(system->send(Event::hasWoken));
    scheduler.runDue();
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(errors().empty());
}

TEST_F(SystemPowerMonitorTest, WithoutNoticesItLogsOnceAndNeverWakes) {
    build("no system bus");
    EXPECT_FALSE(monitor->isRegistered());
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("no system bus"), std::string::npos);
    EXPECT_NE(lines[0].message.find("wake re-assertion disabled"), std::string::npos);
    EXPECT_FALSE(system->send(Event::hasWoken));
}

TEST_F(SystemPowerMonitorTest, ARefusedSleepRequestIsLoggedWithItsCodeAndNotRetried) {
    build();
    monitor->sleepNow();
    EXPECT_EQ(system->sleepRequests, 1);
    EXPECT_TRUE(errors().empty());

    system->sleepFailure = SystemSleepError(EACCES, "Access denied (org.freedesktop.DBus.Error)");
    monitor->sleepNow();
    EXPECT_EQ(system->sleepRequests, 2);
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(std::to_string(EACCES)), std::string::npos);
    EXPECT_NE(lines[0].message.find("Access denied"), std::string::npos);
}

TEST_F(SystemPowerMonitorTest, AWakeStillQueuedWhenTheMonitorGoesIsDropped) {
    build();
    system->send(Event::hasWoken);
    monitor.reset();
    scheduler.runDue();
    EXPECT_EQ(wakes, 0);
}

}  // namespace
}  // namespace velantrix
