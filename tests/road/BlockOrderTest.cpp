// The order of the daemon's requests to the helper, through the real programs: the daemon's
// start-up tells the helper that nothing is blocked, and an acquire that comes while it starts
// asks for the block right after, over the same connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

using namespace std::chrono_literals;

// The acquire goes out the moment the command socket accepts, again and again on fresh starts:
// the block is always in place at logind at once, never only at the next reconcile a minute on.
TEST(BlockOrderTest, AnAcquireTheMomentANewDaemonAcceptsAlwaysTakesTheLocks) {
    RoadPrograms road;
    auto helper = road.startHelper();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string key = "road:start-" + std::to_string(round);
        const std::string program = std::string(VELANTRIX_BINARY_DIR) + "/VelantrixDaemon";
        ConversingProgram daemon(program, {program}, road.environment());
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        bool acquired = false;
        while (!acquired && std::chrono::steady_clock::now() < giveUp) {
            try {
                acquired = road.request(RoadPrograms::acquireRequest(key)).ok;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(200us);  // not listening yet
            }
        }
        ASSERT_TRUE(acquired);
        EXPECT_TRUE(eventually(
            [&] { return RoadPrograms::locks(helper->pid()) == RoadPrograms::bothLocks; }, 5s));

        ASSERT_TRUE(road.request(RoadPrograms::releaseRequest(key)).ok);
        EXPECT_TRUE(eventually([&] { return RoadPrograms::locks(helper->pid()).empty(); }));
        daemon.terminate();
        EXPECT_EQ(daemon.wait().exitStatus, 0);
    }
}

}  // namespace
}  // namespace velantrix::testing
