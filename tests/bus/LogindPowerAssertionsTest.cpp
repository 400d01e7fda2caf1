#include "platform/bus/LogindPowerAssertions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
    EXPECT_TRUE(listed(assertions.list(), "sleep:idle", "block"));

    lock.release();
    EXPECT_FALSE(listed(assertions.list(), "sleep:idle", "block"));
}

TEST(LogindPowerAssertions, WithoutABusNothingIsListed) {
    testing::TempDir dir;
    testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.str() + "/no-bus");
    EXPECT_TRUE(LogindPowerAssertions().list().empty());
}

}  // namespace
}  // namespace velantrix
