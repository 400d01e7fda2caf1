// The sleep block when the world around the helper fails, with the real programs: logind forgets
// the helper's locks (as a logind that restarted has), and the block must come back or the status
// must say it is not in place.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "platform/testing/FakeLogin1.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

// The daemon's reconcile, which sends its wish to the helper again, every 0.2 s instead of every
// 20 s.
const EnvironmentChanges kQuickReconcile{{"VELANTRIX_RECONCILE_SECONDS", "0.2"}};

class BlockUnderFault : public ::testing::Test {
  protected:
    std::set<std::string> locks() const { return RoadPrograms::locks(helper->pid()); }
    std::size_t warnings() const { return programs.status().value().warnings.size(); }

    FakeLogin1& logind = FakeLogin1::instance();
    RoadPrograms programs;
    std::unique_ptr<ConversingProgram> helper = programs.startHelper();
};

// Locks logind no longer lists are taken again at the next reconcile; while one cannot be had
// again, the status carries the warning (the helper fails the block), until it can.
TEST_F(BlockUnderFault, LocksLogindForgetsAreTakenAgainOrTheStatusSaysTheBlockIsNotInPlace) {
    auto daemon = programs.startDaemon(kQuickReconcile);
    const ProgramResult held = programs.velantrix({"hold", "--for", "1h"});
    ASSERT_EQ(held.exitStatus, 0) << held.err;
    ASSERT_TRUE(eventually([&] { return locks() == RoadPrograms::bothLocks; }));
    const std::size_t calm = warnings();

    logind.forgetLocks(helper->pid());
    EXPECT_TRUE(eventually([&] { return locks() == RoadPrograms::bothLocks; })) << "taken again";
    EXPECT_EQ(warnings(), calm);

    logind.failInhibit(helper->pid(), "sleep:idle", "org.freedesktop.DBus.Error.AccessDenied",
                       "Permission denied");
    logind.forgetLocks(helper->pid());
    EXPECT_TRUE(eventually([&] { return warnings() == calm + 1; }))
        << "the status says the block is not in place";
    EXPECT_EQ(locks(), std::set<std::string>{"handle-lid-switch/block"});
    EXPECT_TRUE(programs.status().value().helperConnected);

    logind.failInhibit(helper->pid(), "sleep:idle", "");
    EXPECT_TRUE(
        eventually([&] { return locks() == RoadPrograms::bothLocks && warnings() == calm; }));
}

}  // namespace
}  // namespace velantrix::testing
