/*
 * Checks LogindSystemSleep against the shared fake logind. A watch turns PrepareForSleep signals
 * into willSleep and hasWoken events and reports whether it is available. sleepNow asks logind to
 * suspend and answers through a callback. The fake counts signals and suspends per pid, so each
 * test compares counts from before and after. With DBUS_SYSTEM_BUS_ADDRESS pointing at a socket
 * that does not exist, both the watch and sleepNow report the missing bus instead of waiting.
 */
#include "platform/bus/LogindSystemSleep.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "tests/bus/BusTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::AvailabilityReports;
using testing::FakeLogin1;
using Event = SystemSleep::Event;

TEST(LogindSystemSleep, ReportsEverySleepAndWakeLogindAnnounces) {
    FakeLogin1& fake = FakeLogin1::instance();
    LogindSystemSleep system(std::make_shared<SystemBusConnection>());
    testing::Received<Event> received;
    AvailabilityReports reports;
    auto watch = system.watch([&](Event event) { received.add(event); },
                              [&](bool available, const std::string& why) {
                                  reports.add({available, why});
                              });
    // Waiting for the report first matters, because a signal sent before the subscription is in
    // place would be lost.
    ASSERT_TRUE(testing::lastSays(reports, true));
    ASSERT_GE(fake.emitPrepareForSleep(testing::ownPid(), true), 1u);
    ASSERT_TRUE(received.atLeast(1));
    // true maps to willSleep and false to hasWoken, in the order sent.
    fake.emitPrepareForSleep(testing::ownPid(), false);
    ASSERT_TRUE(received.atLeast(2));
    EXPECT_EQ(received.all(), (std::vector<Event>{Event::willSleep, Event::hasWoken}));

    watch.reset();  // nothing arrives after the watch is gone
    fake.emitPrepareForSleep(testing::ownPid(), false);
    // Still two events and one report: neither callback runs after reset, and the watch reported
    // availability only once.
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST(LogindSystemSleep, SleepNowAsksLogindToSuspendAndAnswersOnTheBusThread) {
    FakeLogin1& fake = FakeLogin1::instance();
    const auto before = fake.suspends(testing::ownPid());
    std::promise<std::pair<std::thread::id, bool>> answer;
    auto answered = answer.get_future();
    LogindSystemSleep system(std::make_shared<SystemBusConnection>());
    system.sleepNow([&](std::optional<SystemSleepError> refusal) {
        answer.set_value({std::this_thread::get_id(), refusal.has_value()});
    });
    // The answer comes through a promise because the callback runs on the bus thread, not on the
    // test's.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [thread, refused] = answered.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_FALSE(refused);
    // Compared with the count taken before, since earlier tests may have suspended through the
    // same fake.
    EXPECT_EQ(fake.suspends(testing::ownPid()), before + 1);
}

TEST(LogindSystemSleep, WithoutAnyBusBothSaySoAndNeitherWaits) {
    testing::TempDir dir;
    // A path in a fresh temporary directory, where no socket exists, so connecting fails at once.
    testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.str() + "/no-bus");
    LogindSystemSleep system(std::make_shared<SystemBusConnection>());
    AvailabilityReports reports;
    auto watch = system.watch([](Event) {},
                              [&](bool available, const std::string& why) {
                                  reports.add({available, why});
                              });
    ASSERT_TRUE(testing::lastSays(reports, false));
    EXPECT_NE(reports.all().back().second.find("no system bus"), std::string::npos);

    // The refusal's code and text, taken on the bus's thread: the error's text is shared by its
    // copies, and the error itself goes there when the answer has been given.
    std::promise<std::optional<std::pair<int, std::string>>> answer;
    auto answered = answer.get_future();
    system.sleepNow([&](std::optional<SystemSleepError> refusal) {
        answer.set_value(
            refusal ? std::optional(std::pair(refusal->code(), std::string(refusal->what())))
                    : std::nullopt);
    });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto refusal = answered.get();
    ASSERT_TRUE(refusal);
    // Only the code's sign is checked, not its value.
    EXPECT_GT(refusal->first, 0);
    EXPECT_NE(refusal->second.find("cannot ask logind to suspend: no system bus"),
              std::string::npos)
        << refusal->second;
}

}  // namespace
}  // namespace velantrix
