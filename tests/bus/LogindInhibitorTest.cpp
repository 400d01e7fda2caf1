/*
 * Tests LogindInhibitor against the fake login service. A lock is taken in block mode, and its
 * descriptor keeps it open until release or destruction. A refused request becomes a
 * SleepInhibitorError that carries an errno and the service's reason. A missing system bus fails
 * with ENOENT.
 */
#include "platform/bus/LogindInhibitor.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::FakeLogin1;

class LogindInhibitorTest : public ::testing::Test {
  protected:
    FakeLogin1& fake = FakeLogin1::instance();
    LogindInhibitor inhibitor;
    // A snapshot of the process's lock count when the fixture is built; taken() returns only the
    // locks listed after it.
    const std::size_t before = fake.inhibitors(testing::ownPid()).size();

    // The locks this test took, in order (the fake lists every lock of the process, and a test
    // program run on its own runs every test in one process).
    std::vector<testing::FakeInhibitor> taken() const {
        auto all = fake.inhibitors(testing::ownPid());
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
};

TEST_F(LogindInhibitorTest, TakesABlockingLockHeldByItsDescriptorUntilReleased) {
    InhibitorLock idle = inhibitor.inhibit("sleep:idle", "Velantrix", "Velantrix: agent active");
    InhibitorLock lid = inhibitor.inhibit("handle-lid-switch", "Velantrix", "lid closed");
    ASSERT_TRUE(idle.held());
    ASSERT_TRUE(lid.held());
    // No child process may inherit a lock and keep it alive.
    EXPECT_TRUE(testing::isCloseOnExec(idle.descriptor()));

    auto locks = taken();
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].what, "sleep:idle");
    EXPECT_EQ(locks[0].who, "Velantrix");
    EXPECT_EQ(locks[0].why, "Velantrix: agent active");
    EXPECT_EQ(locks[0].mode, "block");
    EXPECT_EQ(locks[0].uid, testing::ownEffectiveUserId());
    EXPECT_EQ(locks[1].what, "handle-lid-switch");
    EXPECT_TRUE(locks[0].open);
    EXPECT_TRUE(locks[1].open);

    // Releasing one lock closes only that one; the lid lock stays open.
    idle.release();
    EXPECT_FALSE(idle.held());
    locks = taken();
    EXPECT_FALSE(locks[0].open);
    EXPECT_TRUE(locks[1].open);

    {
        // Moving hands the lock over: the moved-from object reports not held, the lock stays open,
        // and it closes when the new owner leaves scope.
        InhibitorLock moved = std::move(lid);
        EXPECT_FALSE(lid.held());
        EXPECT_TRUE(taken()[1].open);
    }
    EXPECT_FALSE(taken()[1].open);
}

TEST_F(LogindInhibitorTest, ARefusalIsReportedWithLogindsReason) {
    fake.failInhibit(testing::ownPid(), "handle-lid-switch",
                     "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
    try {
        inhibitor.inhibit("handle-lid-switch", "Velantrix", "lid closed");
        FAIL() << "expected a refusal";
    } catch (const SleepInhibitorError& e) {
        // The bus error AccessDenied is expected to map to EACCES, with the service's message and
        // error name in the text.
        EXPECT_EQ(e.code(), EACCES);
        EXPECT_STREQ(e.what(),
                     "cannot take the handle-lid-switch inhibitor lock from logind: Permission "
                     "denied (org.freedesktop.DBus.Error.AccessDenied)");
    }
    // An empty error name clears the injected failure, so the same request then succeeds; taken()
    // counting one shows the refused request left no lock behind.
    fake.failInhibit(testing::ownPid(), "handle-lid-switch", "");
    EXPECT_TRUE(inhibitor.inhibit("handle-lid-switch", "Velantrix", "lid closed").held());
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(LogindInhibitorTest, WithoutAnySystemBusItFailsClearly) {
    testing::TempDir dir;
    // Points the system bus address at a socket path that does not exist inside a fresh directory,
    // so connecting fails with ENOENT.
    testing::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.str() + "/no_bus_here");
    try {
        inhibitor.inhibit("sleep:idle", "Velantrix", "Velantrix: agent active");
        FAIL() << "expected a failure";
    } catch (const SleepInhibitorError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_STREQ(e.what(),
                     "cannot take the sleep:idle inhibitor lock from logind: no system bus (No "
                     "such file or directory)");
    }
}

}  // namespace
}  // namespace velantrix
