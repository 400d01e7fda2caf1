#include "platform/bus/LogindPowerAssertions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bus/LogindInhibitor.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

bool listed(const std::vector<PowerAssertion>& locks, const std::string& what,
            const std::string& mode) {
    return std::any_of(locks.begin(), locks.end(), [&](const PowerAssertion& lock) {
        return lock.pid == testing::ownPid() && lock.what == what && lock.mode == mode;
    });
}

TEST(LogindPowerAssertions, ListsTheLocksLogindHoldsWithTheirProcess) {
    testing::FakeLogin1::instance();
    LogindPowerAssertions assertions;
    InhibitorLock lock = LogindInhibitor().inhibit("sleep:idle", "test", "listing");
    EXPECT_TRUE(listed(assertions.listNow(), "sleep:idle", "block"));

    lock.release();
    EXPECT_FALSE(listed(assertions.listNow(), "sleep:idle", "block"));
}

TEST(LogindPowerAssertions, ListingAnswersOnAThreadOfItsOwnNeverTheCallers) {
    testing::FakeLogin1::instance();
    InhibitorLock lock = LogindInhibitor().inhibit("idle", "test", "listing off the loop");
    std::promise<std::pair<std::thread::id, std::vector<PowerAssertion>>> answer;
    auto answered = answer.get_future();
    {
        LogindPowerAssertions assertions;
        assertions.list([&](std::vector<PowerAssertion> locks) {
            answer.set_value({std::this_thread::get_id(), std::move(locks)});
        });
    }  // the lister waits for its question on the way out
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto [thread, locks] = answered.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_TRUE(listed(locks, "idle", "block"));
}

TEST(LogindPowerAssertions, WithoutABusNothingIsListed) {
    testing::TempDir dir;
    testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.str() + "/no-bus");
    EXPECT_TRUE(LogindPowerAssertions().listNow().empty());
}

}  // namespace
}  // namespace velantrix
