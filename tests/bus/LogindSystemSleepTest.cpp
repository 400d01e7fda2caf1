#include "platform/bus/LogindSystemSleep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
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

TEST(LogindSystemSleep, SleepNowAsksLogindToSuspendOnAThreadOfItsOwn) {
    FakeLogin1& fake = FakeLogin1::instance();
    const auto before = fake.suspends(testing::ownPid());
    LogindSystemSleep().suspendNow();
    EXPECT_EQ(fake.suspends(testing::ownPid()), before + 1);

    std::promise<std::pair<std::thread::id, bool>> answer;
    auto answered = answer.get_future();
    {
        LogindSystemSleep system;
        system.sleepNow([&](std::optional<SystemSleepError> refusal) {
            answer.set_value({std::this_thread::get_id(), refusal.has_value()});
        });
    }  // the request in flight is waited for on the way out
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto [thread, refused] = answered.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_FALSE(refused);
    EXPECT_EQ(fake.suspends(testing::ownPid()), before + 2);
}

TEST(LogindSystemSleep, WithoutAnyBusBothFailClearly) {
    testing::TempDir dir;
    testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.str() + "/no-bus");
    LogindSystemSleep system;
    EXPECT_THROW(system.watch([](Event) {}, [](const std::string&) {}), std::runtime_error);
    try {
        system.suspendNow();
        FAIL() << "suspendNow() should have thrown";
    } catch (const SystemSleepError& e) {
        EXPECT_GT(e.code(), 0);
        EXPECT_NE(std::string(e.what()).find("no system bus"), std::string::npos) << e.what();
    }
    std::promise<std::optional<SystemSleepError>> answer;
    auto answered = answer.get_future();
    {
        LogindSystemSleep asking;
        asking.sleepNow(
            [&](std::optional<SystemSleepError> refusal) { answer.set_value(refusal); });
    }
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto refusal = answered.get();
    ASSERT_TRUE(refusal);
    EXPECT_NE(std::string(refusal->what()).find("no system bus"), std::string::npos);
}

}  // namespace
}  // namespace velantrix
