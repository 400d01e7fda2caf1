// The sleep block when the world around the helper fails, with the real programs: logind forgets
// the helper's locks (as a logind that restarted has), and the block must come back or the status
// must say it is not in place; a daemon stops without exiting, and its block must not outlast it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "tests/road/InProcessHelper.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

// The daemon's reconcile, which sends its wish to the helper again, every 0.2 s instead of every
// 20 s.
const EnvironmentChanges kQuickReconcile{{"VELANTRIX_RECONCILE_SECONDS", "0.2"}};

class BlockUnderFault : public ::testing::Test {
  protected:
    std::size_t warnings() const { return programs.status().value().warnings.size(); }
    void hold() const {
        const ProgramResult held = programs.velantrix({"hold", "--for", "1h"});
        ASSERT_EQ(held.exitStatus, 0) << held.err;
    }

    FakeLogin1& logind = FakeLogin1::instance();
    RoadPrograms programs;
};

// Locks logind no longer lists are taken again at the next reconcile; while one cannot be had
// again, the status carries the warning (the helper fails the block), until it can.
TEST_F(BlockUnderFault, LocksLogindForgetsAreTakenAgainOrTheStatusSaysTheBlockIsNotInPlace) {
    auto helper = programs.startHelper();
    const auto locks = [&] { return RoadPrograms::locks(helper->pid()); };
    auto daemon = programs.startDaemon(kQuickReconcile);
    hold();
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

// A daemon stopped (SIGSTOP) or hung keeps its connection to the helper, but no longer sends its
// wish again: the block ends once the helper has heard nothing from it for the silence limit
// (shortened here, as the daemon's resends are), and comes back with its first resend once it
// goes on.
TEST_F(BlockUnderFault, AStoppedDaemonsBlockEndsAfterTheSilenceLimitAndComesBackWhenItGoesOn) {
    InProcessHelper helper(programs.helperSocket, {.silence = 2.0});
    const auto locks = [] { return RoadPrograms::locks(ownPid()); };
    auto daemon = programs.startDaemon(kQuickReconcile);
    hold();
    ASSERT_TRUE(eventually([&] { return locks() == RoadPrograms::bothLocks; }));
    // Resent every 0.2 s: the block stays past the silence limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(locks(), RoadPrograms::bothLocks);

    ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    EXPECT_TRUE(eventually([&] { return locks().empty(); }));
    ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return locks() == RoadPrograms::bothLocks; }));
    EXPECT_EQ(programs.heldKeys().size(), 1u);
}

}  // namespace
}  // namespace velantrix::testing
