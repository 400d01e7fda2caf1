/*
 * Drives SystemBusConnection through a private bus that the test stops, freezes and starts again,
 * with a fake logind of its own on it. The effect is watched through LogindSystemSleep. Fixture
 * members are built in declaration order: directory, bus, environment variable, fake, then the
 * connection with its retry delays, and the sleep source on it. Availability reports show when the
 * bus is lost or back, and wakeArrives proves a working subscription. The last test swaps in a
 * poll that fails, ending the bus thread, and checks that jobs, watches and teardown still return.
 */
#include "platform/bus/SystemBusConnection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
        // A send reaching nobody returns 0 and skips the wait, which would only time out.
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
    // The exact reason is compared, so a change to its wording fails here.
    EXPECT_EQ(reports.all().back().second, "the system bus connection was lost");

    // Nothing subscribes by hand: the same watch must report true again and receive wakes, so the
    // connection redoes the subscription on the new bus.
    bus.start();
    ASSERT_TRUE(testing::lastSays(reports, true)) << "subscribed again on the new bus";
    EXPECT_TRUE(wakeArrives());
}

TEST_F(SystemBusConnectionTest, AFrozenBusHoldsUpNoCallerAndIsServedOnceItAnswers) {
    bus.freeze();
    const auto start = Clock::now();
    // A new connection, made after the freeze, so connecting, subscribing and taking the lock all
    // meet a bus that does not answer.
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
    // The 500 ms covers building, watching and requesting the lock together, none of which may
    // block on the bus.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "nobody waits for the bus";
    watch.reset();  // ending a watch does not wait for the bus either
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    // A second watch, made while the bus is still frozen, which must still subscribe once the bus
    // answers.
    watch = frozenSystem.watch([this](Event event) { events.add(event); },
                               [this](bool available, const std::string& why) {
                                   reports.add({available, why});
                               });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(taken.size(), 0u);
    // A frozen bus is not reported as lost. The first report comes only after thaw.
    EXPECT_TRUE(reports.all().empty()) << "not lost, only late";

    // After thaw, the pending lock request is served and the lock is held, and the second watch
    // receives wakes.
    bus.thaw();
    ASSERT_TRUE(testing::lastSays(reports, true));
    ASSERT_TRUE(taken.atLeast(1));
    EXPECT_TRUE(taken.all()[0]);
    EXPECT_TRUE(wakeArrives());
}

TEST_F(SystemBusConnectionTest, ABusThatIsNotThereYetIsFoundOnceItStarts) {
    // Stopped before late is built, so its first attempt finds no bus, unlike the fixture's
    // connection.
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
    // 300 ms covers several retries, at 20, 40 and 80 ms and more, yet only one report may be
    // made.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reports.size(), 1u) << "said once while the bus stays away";

    bus.start();
    ASSERT_TRUE(testing::lastSays(reports, true));
    EXPECT_TRUE(wakeArrives());
}

// Runs step on a thread of its own: true when it returned within 5 s. A step that hangs is left
// behind (holding all it needs), so that the test fails instead of hanging.
bool returnsSoon(std::function<void()> step) {
    // Shared with the detached thread, so the promise outlives this function when the step hangs.
    auto returned = std::make_shared<std::promise<void>>();
    auto future = returned->get_future();
    std::thread([step = std::move(step), returned] {
        step();
        returned->set_value();
    }).detach();
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST_F(SystemBusConnectionTest, WhenTheBusThreadEndsNothingWaitsForIt) {
    // The thread's wait for the bus fails once the test says so: the thread ends.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    // The third option replaces poll. failing is shared, so the copy held by the bus thread sees
    // the switch.
    SystemBusConnection::Options options{std::chrono::milliseconds(20),
                                         std::chrono::milliseconds(200),
                                         [failing](pollfd* fds, nfds_t count, int timeoutMs) {
                                             if (*failing) {
                                                 errno = EINVAL;
                                                 return -1;
                                             }
                                             return ::poll(fds, count, timeoutMs);
                                         }};
    // Keeps connection, source and watch together behind one shared_ptr, so a hung teardown in
    // returnsSoon still holds them. Members are destroyed in reverse: the watch first, then the
    // source, then the connection.
    struct Held {
        explicit Held(const SystemBusConnection::Options& options)
            : connection(std::make_shared<SystemBusConnection>(options)) {}
        std::shared_ptr<SystemBusConnection> connection;
        LogindSystemSleep system{connection};
        std::unique_ptr<Subscription> watch;
    };
    auto held = std::make_shared<Held>(options);
    held->watch = held->system.watch([](Event) {},
                                     [this](bool available, const std::string& why) {
                                         reports.add({available, why});
                                     });
    ASSERT_TRUE(testing::lastSays(reports, true));

    *failing = true;
    testing::Received<std::string> ran;
    // This job wakes the bus thread, whose next poll fails and ends it. ran shows that the job
    // still ran first.
    held->connection->run([&](sd_bus*, const std::string&) { ran.add("woken"); });
    EXPECT_TRUE(testing::lastSays(reports, false)) << "the watcher is told";
    // The reason carries poll's errno text for EINVAL.
    EXPECT_EQ(reports.all().back().second,
              "the system bus is not watched any more (poll: Invalid argument)");

    // A job runs without a connection, saying why; a new watcher is told that none serves it.
    held->connection->run(
        [&](sd_bus* bus, const std::string& why) { ran.add(bus ? "a connection" : why); });
    EXPECT_TRUE(ran.atLeast(2));
    EXPECT_EQ(ran.all(),
              (std::vector<std::string>{"woken",
                                        "the system bus is not watched any more (poll: Invalid "
                                        "argument)"}));
    AvailabilityReports late;
    auto lateWatch = held->system.watch([](Event) {},
                                        [&](bool available, const std::string& why) {
                                            late.add({available, why});
                                        });
    // A watch made after the thread has ended is told at once that nothing serves it.
    EXPECT_TRUE(testing::lastSays(late, false));

    // Ending the subscriptions and the connection returns.
    EXPECT_TRUE(returnsSoon([held] { held->watch.reset(); }));
    // std::function needs a copyable callable, so the unique_ptr is moved into a shared_ptr first.
    EXPECT_TRUE(returnsSoon([lateHeld = std::shared_ptr<Subscription>(
                                 std::move(lateWatch))]() mutable { lateHeld.reset(); }));
    // held is moved in, so the step drops the last reference and destroys the connection inside
    // the 5 s limit.
    EXPECT_TRUE(returnsSoon([held = std::move(held)]() mutable { held.reset(); }));
}

}  // namespace
}  // namespace velantrix
