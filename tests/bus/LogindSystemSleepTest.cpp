#include "platform/bus/LogindSystemSleep.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::FakeLogin1;
using Event = SystemSleep::Event;

// Notices arrive on the watch's own thread.
struct Received {
    std::mutex mutex;
    std::vector<Event> events;
    void add(Event event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<Event> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST(LogindSystemSleep, ReportsEverySleepAndWakeLogindAnnounces) {
    FakeLogin1& fake = FakeLogin1::instance();
    LogindSystemSleep system;
    Received received;
    auto watch = system.watch([&](Event event) { received.add(event); }, [](const std::string&) {});
    ASSERT_GE(fake.emitPrepareForSleep(testing::ownPid(), true), 1u);
    ASSERT_TRUE(testing::eventually([&] { return received.snapshot().size() == 1; }));
    fake.emitPrepareForSleep(testing::ownPid(), false);
    ASSERT_TRUE(testing::eventually([&] { return received.snapshot().size() == 2; }));
    EXPECT_EQ(received.snapshot(), (std::vector<Event>{Event::willSleep, Event::hasWoken}));

    watch.reset();  // nothing arrives after the watch is gone
    fake.emitPrepareForSleep(testing::ownPid(), false);
    EXPECT_EQ(received.snapshot().size(), 2u);
}

TEST(LogindSystemSleep, SleepNowAsksLogindToSuspend) {
    FakeLogin1& fake = FakeLogin1::instance();
    const auto before = fake.suspends(testing::ownPid());
    LogindSystemSleep().sleepNow();
    EXPECT_EQ(fake.suspends(testing::ownPid()), before + 1);
}

TEST(LogindSystemSleep, WithoutAnyBusBothFailClearly) {
    testing::TempDir dir;
    testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.str() + "/no-bus");
    LogindSystemSleep system;
    EXPECT_THROW(system.watch([](Event) {}, [](const std::string&) {}), std::runtime_error);
    try {
        system.sleepNow();
        FAIL() << "sleepNow() should have thrown";
    } catch (const SystemSleepError& e) {
        EXPECT_GT(e.code(), 0);
        EXPECT_NE(std::string(e.what()).find("no system bus"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velantrix
