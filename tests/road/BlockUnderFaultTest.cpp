// The sleep block when the world around the helper fails, with the real programs: logind forgets
// the helper's locks (as a logind that restarted has), and the block must come back or the status
// must say it is not in place; a daemon stops without exiting, and its block must not outlast it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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

// Where logind refuses the daemon's "idle" lock, a display hold is not reported as kept: hold
// --display says so on standard error (the hold is placed: the computer stays awake), the MCP
// server's keep_awake with keep_display_awake says so in its answer, and the status carries the
// warning with logind's refusal as its cause, until logind grants the lock at the next
// reconcile.
TEST_F(BlockUnderFault, ADisplayHoldLogindRefusesIsSaidNotReportedAsKept) {
    auto helper = programs.startHelper();
    auto daemon = programs.startDaemon(kQuickReconcile);
    logind.failInhibit(daemon->pid(), "idle", "org.freedesktop.DBus.Error.AccessDenied",
                       "Permission denied");
    const std::string notKeptOn =
        "The display is not kept on, so the screen may blank or lock while an agent reads it. "
        "Cause: Cannot take the idle inhibitor lock from logind: ";
    // The warning after the text given names logind's refusal, within one line.
    const auto says = [&](const std::string& text, const std::string& before) {
        const std::size_t at = text.find(before + notKeptOn);
        if (at == std::string::npos)
            return false;
        const std::size_t start = at + before.size();
        const std::size_t end = text.find(". Retrying.", start);
        return end < text.find('\n', start) &&
               text.substr(start, end - start).find("Permission denied") != std::string::npos;
    };
    const auto statusSays = [&] {
        const auto status = programs.status();
        return status && std::any_of(status->warnings.begin(), status->warnings.end(),
                                     [&](const std::string& w) { return says("\n" + w, "\n"); });
    };

    const ProgramResult held = programs.velantrix({"hold", "--display", "--for", "1h"});
    EXPECT_EQ(held.exitStatus, 0) << held.err;
    EXPECT_EQ(held.out.rfind("hold:", 0), 0u) << held.out;
    EXPECT_TRUE(held.err.starts_with("Keeping your computer awake")) << held.err;
    EXPECT_TRUE(says(held.err, "\nhold: ")) << held.err;
    EXPECT_TRUE(statusSays());
    const ProgramResult status = programs.velantrix({"status"});
    EXPECT_TRUE(says(status.out, "\n  Warning: ")) << status.out;

    const ProgramResult agent = programs.velantrix(
        {"mcp"}, ProgramInput::pipe(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                                    R"({"name":"keep_awake","arguments":{"reason":"screenshots",)"
                                    R"("keep_display_awake":true}}})"
                                    "\n"));
    EXPECT_TRUE(says(agent.out, "WARNING: ")) << agent.out;
    EXPECT_EQ(agent.out.find("The display is held awake too."), std::string::npos) << agent.out;

    logind.failInhibit(daemon->pid(), "idle", "");
    EXPECT_TRUE(eventually([&] { return !statusSays(); }));
    EXPECT_EQ(logind.openLocks(daemon->pid()), std::set<std::string>{"idle/block"});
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
