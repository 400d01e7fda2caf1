// The real daemon on the bus, and someone else who sends it logind's notices straight to its
// connection: only logind's own are acted on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/testing/BusStandIn.hpp"
#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/PseudoTerminal.hpp"
#include "platform/testing/TerminalCapture.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

// A wake makes the daemon send its block to the helper again, and the helper's answer is logged
// each time. A flood of forged wakes made as many requests to the helper (and reset every
// agent's idle clock each time).
TEST(ForgedNotice, AFloodOfForgedWakesSendsTheHelperNothing) {
    if (const auto why = whyNoPseudoTerminal())
        GTEST_SKIP() << *why;
    FakeLogin1& logind = FakeLogin1::instance();
    RoadPrograms road;
    auto helper = road.startHelper();
    TerminalCapture daemonLog;
    auto daemon = road.startDaemon({}, daemonLog.programEnd());
    const auto applied = [&] { return daemonLog.occurrences("Helper applied blocked=true"); };
    ASSERT_TRUE(road.request(RoadPrograms::acquireRequest("road:forged")).ok);
    ASSERT_TRUE(eventually([&] { return applied() == 1; })) << daemonLog.text();

    BusStandIn someone(logind.address());
    ASSERT_GE(someone.prepareForSleep(daemon->pid(), false, 100), 1u);

    // logind's own wake, after the forged ones, is acted on: asked again until the daemon's
    // watch stands (a wake before it is not seen at all).
    int wakes = 0;
    ASSERT_TRUE(eventually([&] {
        const auto before = applied();
        ++wakes;
        logind.emitPrepareForSleep(daemon->pid(), false);
        return eventually([&] { return applied() > before; }, std::chrono::seconds(5));
    })) << daemonLog.text();
    // Each of logind's wakes sends the block once at most, the forged ones never.
    EXPECT_FALSE(eventually([&] { return applied() > 1u + wakes; }, std::chrono::seconds(2)))
        << applied() << " answers of the helper after " << wakes << " wakes";
}

}  // namespace
}  // namespace velantrix::testing
