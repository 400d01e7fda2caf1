/*
 * Tests LogindPowerAssertions, which lists the inhibitor locks logind holds and passes them to a
 * callback. The checks cover several points: answers arrive on a thread other than the caller's, a
 * released lock is gone from the next list, and a missing bus gives an empty list. On a private
 * bus that can be frozen, many questions neither block nor add threads or sockets, and each is
 * answered exactly once, either late or empty after the time-out.
 */
#include "platform/bus/LogindPowerAssertions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bus/LogindInhibitor.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "platform/testing/PrivateSystemBus.hpp"
#include "tests/bus/BusTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using Clock = std::chrono::steady_clock;
using Locks = std::vector<PowerAssertion>;

// Only locks of this process count, so locks held by other processes cannot make a check pass.
bool listed(const Locks& locks, const std::string& what, const std::string& mode) {
    return std::any_of(locks.begin(), locks.end(), [&](const PowerAssertion& lock) {
        return lock.pid == testing::ownPid() && lock.what == what && lock.mode == mode;
    });
}

// The answers of a lister, each with the thread it came on.
struct Answers {
    testing::Received<std::pair<std::thread::id, Locks>> received;
    PowerAssertions::Listed recorder() {
        // Records the answering thread's id with each list so the test can tell it apart from its
        // own thread.
        return [this](Locks locks) {
            received.add({std::this_thread::get_id(), std::move(locks)});
        };
    }
    Locks last() const { return received.all().back().second; }
};

TEST(LogindPowerAssertions, ListsTheLocksLogindHoldsOnTheBusThreadNeverTheCallers) {
    // The returned fake is not used; only the call to instance() matters here.
    testing::FakeLogin1::instance();
    LogindPowerAssertions assertions(std::make_shared<SystemBusConnection>());
    Answers answers;
    InhibitorLock lock = LogindInhibitor().inhibit("sleep:idle", "test", "listing");
    assertions.list(answers.recorder());
    ASSERT_TRUE(answers.received.atLeast(1));
    // The first answer must not have come on the test's own thread.
    EXPECT_NE(answers.received.all()[0].first, std::this_thread::get_id());
    EXPECT_TRUE(listed(answers.last(), "sleep:idle", "block"));

    lock.release();
    assertions.list(answers.recorder());
    ASSERT_TRUE(answers.received.atLeast(2));
    // The second answer comes after the release, so the lock must be absent from it.
    EXPECT_FALSE(listed(answers.last(), "sleep:idle", "block"));
}

TEST(LogindPowerAssertions, WithoutABusNothingIsListed) {
    testing::TempDir dir;
    testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.str() + "/no-bus");
    LogindPowerAssertions assertions(std::make_shared<SystemBusConnection>());
    Answers answers;
    assertions.list(answers.recorder());
    ASSERT_TRUE(answers.received.atLeast(1));
    EXPECT_TRUE(answers.last().empty());
}

// A bus that does not answer: every question is one call on the one connection, so however many
// are asked, the caller never waits and no thread or connection is added for them; each is
// answered once, when the bus answers or the call's time-out passes.
struct FrozenBusTest : ::testing::Test {
    testing::TempDir dir;
    testing::PrivateSystemBus bus{dir.str() + "/system_bus_socket"};
    testing::ScopedEnv address{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
    const std::size_t socketsBefore = testing::socketCount(testing::ownPid());
    std::shared_ptr<SystemBusConnection> connection = std::make_shared<SystemBusConnection>();
    Answers answers;

    // Asks `count` times; none of it may wait for the bus or add a thread or a socket.
    void askMany(PowerAssertions& assertions, int count) {
        // Waits until the connection's socket exists, so the counts taken below include it and
        // only sockets added by the calls would show.
        ASSERT_TRUE(testing::eventually([&] {
            return testing::socketCount(testing::ownPid()) > socketsBefore;
        })) << "the connection is made";
        const std::size_t threads = testing::threadCount(testing::ownPid());
        const std::size_t sockets = testing::socketCount(testing::ownPid());
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i)
            assertions.list(answers.recorder());
        // Forty calls returning in under 500 ms shows that none of them waited for the frozen bus.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
        // The pause gives any thread or socket the calls might start time to appear before the
        // counts are compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(testing::threadCount(testing::ownPid()), threads);
        EXPECT_EQ(testing::socketCount(testing::ownPid()), sockets);
    }
};

TEST_F(FrozenBusTest, QuestionsToABusFrozenBeforeItAnsweredPileUpNowhereAndAreAnsweredLater) {
    testing::FakeLogin1 logind(bus.address());
    // Freezing before the lister exists means even its first question goes unanswered.
    bus.freeze();
    LogindPowerAssertions assertions(connection);
    askMany(assertions, 40);
    EXPECT_EQ(answers.received.size(), 0u) << "late, not lost";

    bus.thaw();
    ASSERT_TRUE(answers.received.atLeast(40));
    // The extra wait gives any duplicate answer time to arrive before the exact count of forty is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(answers.received.size(), 40u) << "each answered once";
}

TEST_F(FrozenBusTest, QuestionsToABusThatStopsAnsweringEndEmptyAtTheirTimeOut) {
    testing::FakeLogin1 logind(bus.address());
    // The 200 ms time-out lets the frozen calls expire within the test.
    LogindPowerAssertions assertions(connection, std::chrono::milliseconds(200));
    assertions.list(answers.recorder());
    ASSERT_TRUE(answers.received.atLeast(1));  // the connection stands and has answered

    bus.freeze();
    askMany(assertions, 40);
    // The first answer came before the freeze; the other forty come at their time-outs, each with
    // an empty list, which the loop from index 1 checks.
    ASSERT_TRUE(answers.received.atLeast(41));
    const auto all = answers.received.all();
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_TRUE(all[i].second.empty()) << "answer " << i;
    // Thawed so the private bus is not left frozen when the fixture ends.
    bus.thaw();
}

}  // namespace
}  // namespace velantrix
