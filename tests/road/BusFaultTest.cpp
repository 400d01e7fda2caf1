// The real daemon with a system bus that does not answer: its command socket answers at once all
// the same, and what it asked of the bus is done once the bus answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "platform/testing/PrivateSystemBus.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The slowest of `count` pings on the command socket.
Clock::duration slowestPing(const RoadPrograms& road, int count) {
    CLIRequest ping;
    ping.op = CLIRequest::Op::ping;
    Clock::duration slowest{};
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        EXPECT_TRUE(road.request(ping).ok);
        slowest = std::max(slowest, Clock::now() - start);
    }
    return slowest;
}

// An acquire that also wants the display held: the daemon asks logind for an idle lock.
CLIRequest displayAcquire(const std::string& key) {
    CLIRequest acquire = RoadPrograms::acquireRequest(key);
    acquire.display = true;
    return acquire;
}

// The road's programs, the daemon on a system bus of its own (with the fake logind) that is
// frozen before the daemon starts; the helper keeps the tests' shared bus.
struct FrozenDaemonBus {
    RoadPrograms road;
    PrivateSystemBus bus{road.dir.str() + "/daemon_bus_socket"};
    FakeLogin1 daemonsLogind{bus.address()};
    std::unique_ptr<ConversingProgram> helper = road.startHelper();

    FrozenDaemonBus() { bus.freeze(); }
    std::unique_ptr<ConversingProgram> startDaemon(EnvironmentChanges extra = {}) {
        extra["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
        return road.startDaemon(extra);
    }
};

TEST(BusFault, ADaemonOnAFrozenBusAnswersAtOnceAndTakesItsLockWhenTheBusAnswers) {
    FrozenDaemonBus frozen;
    const RoadPrograms& road = frozen.road;

    const auto start = Clock::now();
    auto daemon = frozen.startDaemon();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10))
        << "the socket answers from the start";
    const auto acquireStart = Clock::now();
    EXPECT_TRUE(road.request(displayAcquire("road:screen")).ok);
    EXPECT_LT(Clock::now() - acquireStart, std::chrono::seconds(1));
    EXPECT_LT(slowestPing(road, 20), std::chrono::seconds(1));
    EXPECT_EQ(road.heldKeys(), std::set<std::string>{"road:screen"});

    frozen.bus.thaw();
    EXPECT_TRUE(eventually([&] {
        return frozen.daemonsLogind.openLocks(daemon->pid()).count("idle/block");
    })) << "the display hold asked on the frozen bus is granted once it answers";
    EXPECT_LT(slowestPing(road, 5), std::chrono::seconds(1));
}

TEST(BusFault, ALogindThatNeverAnswersHoldsUpNoClientOfTheDaemon) {
    FakeLogin1& logind = FakeLogin1::instance();
    RoadPrograms road;
    auto helper = road.startHelper();
    auto daemon = road.startDaemon();
    logind.stall(daemon->pid(), true);

    const auto start = Clock::now();
    EXPECT_TRUE(road.request(displayAcquire("road:screen")).ok);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_LT(slowestPing(road, 20), std::chrono::seconds(1));
    const auto statusStart = Clock::now();
    EXPECT_EQ(road.heldKeys(), std::set<std::string>{"road:screen"});
    EXPECT_LT(Clock::now() - statusStart, std::chrono::seconds(1));
    EXPECT_TRUE(road.request(RoadPrograms::releaseRequest("road:screen")).ok);
    EXPECT_LT(slowestPing(road, 5), std::chrono::seconds(1));
    logind.stall(daemon->pid(), false);
}

TEST(BusFault, IdleSweepsOnAFrozenBusAddNoThreadNorConnection) {
    FrozenDaemonBus frozen;
    const RoadPrograms& road = frozen.road;
    // A sweep every 0.1 s, each asking logind for the sleep locks of the agents' processes.
    auto daemon = frozen.startDaemon({{"VELANTRIX_IDLE_SWEEP_SECONDS", "0.1"}});
    EXPECT_TRUE(road.request(RoadPrograms::acquireRequest("road:sweeping")).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t threads = threadCount(daemon->pid());
    const std::size_t sockets = socketCount(daemon->pid());

    std::this_thread::sleep_for(std::chrono::seconds(2));  // 20 sweeps
    EXPECT_LE(threadCount(daemon->pid()), threads + 1);
    EXPECT_LE(socketCount(daemon->pid()), sockets + 1);
    EXPECT_LT(slowestPing(road, 5), std::chrono::seconds(1));
    EXPECT_EQ(road.heldKeys(), std::set<std::string>{"road:sweeping"});
    frozen.bus.thaw();
}

}  // namespace
}  // namespace velantrix::testing
