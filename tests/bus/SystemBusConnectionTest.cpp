#include "platform/bus/SystemBusConnection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/bus/LogindInhibitorLocks.hpp"
#include "platform/bus/LogindSystemSleep.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "platform/testing/PrivateSystemBus.hpp"
#include "tests/bus/BusTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::AvailabilityReports;
using Event = SystemSleep::Event;
using Clock = std::chrono::steady_clock;

// A bus of the test's own, which it stops, freezes and starts again, with the fake logind on it,
// and a connection to it that tries again after 20 ms, 40 ms, ... up to 200 ms.
struct SystemBusConnectionTest : ::testing::Test {
    testing::TempDir dir;
    testing::PrivateSystemBus bus{dir.str() + "/system_bus_socket"};
    testing::ScopedEnv address{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
    testing::FakeLogin1 fake{bus.address()};
    std::shared_ptr<SystemBusConnection> connection =
        std::make_shared<SystemBusConnection>(SystemBusConnection::Options{
            std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    LogindSystemSleep system{connection};
    testing::Received<Event> events;
    AvailabilityReports reports;

    std::unique_ptr<Subscription> watchSleep() {
        return system.watch([this](Event event) { events.add(event); },
                            [this](bool available, const std::string& why) {
                                reports.add({available, why});
                            });
    }
    // A wake announced to this process reaches the watch.
    bool wakeArrives() {
        const auto before = events.size();
        return fake.emitPrepareForSleep(testing::ownPid(), false) >= 1 &&
               events.atLeast(before + 1);
    }
};

TEST_F(SystemBusConnectionTest, ALostBusIsSubscribedAgainOnceItIsBack) {
    auto watch = watchSleep();
    ASSERT_TRUE(testing::lastSays(reports, true));
    ASSERT_TRUE(wakeArrives());

    bus.stop();
    ASSERT_TRUE(testing::lastSays(reports, false));
    EXPECT_EQ(reports.all().back().second, "the system bus connection was lost");

    bus.start();
    ASSERT_TRUE(testing::lastSays(reports, true)) << "subscribed again on the new bus";
    EXPECT_TRUE(wakeArrives());
}

TEST_F(SystemBusConnectionTest, AFrozenBusHoldsUpNoCallerAndIsServedOnceItAnswers) {
    bus.freeze();
    const auto start = Clock::now();
    auto frozen = std::make_shared<SystemBusConnection>();
    LogindSystemSleep frozenSystem(frozen);
    auto watch = frozenSystem.watch([this](Event event) { events.add(event); },
                                    [this](bool available, const std::string& why) {
                                        reports.add({available, why});
                                    });
    LogindInhibitorLocks locks(frozen);
    testing::Received<bool> taken;
    locks.take("idle", "Velantrix", "test",
               [&](std::shared_ptr<InhibitorLock> lock, std::optional<SleepInhibitorError>) {
                   taken.add(lock && lock->held());
               });
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "nobody waits for the bus";
    watch.reset();  // ending a watch does not wait for the bus either
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    watch = frozenSystem.watch([this](Event event) { events.add(event); },
                               [this](bool available, const std::string& why) {
                                   reports.add({available, why});
                               });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(taken.size(), 0u);
    EXPECT_TRUE(reports.all().empty()) << "not lost, only late";

    bus.thaw();
    ASSERT_TRUE(testing::lastSays(reports, true));
    ASSERT_TRUE(taken.atLeast(1));
    EXPECT_TRUE(taken.all()[0]);
    EXPECT_TRUE(wakeArrives());
}

TEST_F(SystemBusConnectionTest, ABusThatIsNotThereYetIsFoundOnceItStarts) {
    bus.stop();
    auto late = std::make_shared<SystemBusConnection>(SystemBusConnection::Options{
        std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    LogindSystemSleep lateSystem(late);
    auto watch = lateSystem.watch([this](Event event) { events.add(event); },
                                  [this](bool available, const std::string& why) {
                                      reports.add({available, why});
                                  });
    ASSERT_TRUE(testing::lastSays(reports, false));
    EXPECT_NE(reports.all().back().second.find("no system bus"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reports.size(), 1u) << "said once while the bus stays away";

    bus.start();
    ASSERT_TRUE(testing::lastSays(reports, true));
    EXPECT_TRUE(wakeArrives());
}

}  // namespace
}  // namespace velantrix
