#include <gtest/gtest.h>

#include "shared/model/Json.hpp"
#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

using AcquireKind = AcquireResult::Kind;
using HoldKind = HoldResult::Kind;

class DaemonAcquire : public DaemonFixture {};

TEST_F(DaemonAcquire, AcquireThenReleaseWalksThroughHelperEventsStateAndStatus) {
    Daemon& d = start();
    // Start-up with nothing stored: the helper is told false once.
    EXPECT_EQ(helper.calls, std::vector<bool>{false});
    EXPECT_FALSE(stateBytes());

    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<bool> helperCalls;
        std::vector<std::string> events;
        std::vector<std::string> stateKeys;
        bool blocking;
        std::size_t broadcasts;
    };
    const Step steps[] = {
        {"acquire a new key",
         [&] { EXPECT_EQ(d.acquireNow(hook("claude-code:s1", 4242)), AcquireResult::accepted()); },
         {false, true},
         {"acquired"},
         {"claude-code:s1"},
         true,
         1},
        {"acquire the same key again",
         [&] { EXPECT_EQ(d.acquireNow(hook("claude-code:s1", 4242)), AcquireResult::accepted()); },
         {false, true},
         {"acquired"},
         {"claude-code:s1"},
         true,
         1},
        {"release it",
         [&] { EXPECT_TRUE(d.releaseNow("claude-code:s1")); },
         {false, true, false},
         {"acquired", "released"},
         {},
         false,
         2},
        {"release it again",
         [&] { EXPECT_FALSE(d.releaseNow("claude-code:s1")); },
         {false, true, false},
         {"acquired", "released"},
         {},
         false,
         2},
    };
    for (const auto& step : steps) {
        step.act();
        settle();
        EXPECT_EQ(helper.calls, step.helperCalls) << step.what;
        EXPECT_EQ(events(), step.events) << step.what;
        const auto stored = state();
        ASSERT_TRUE(stored) << step.what;
        std::vector<std::string> keys;
        for (const auto& assertion : stored->assertions)
            keys.push_back(assertion.key);
        EXPECT_EQ(keys, step.stateKeys) << step.what;
        EXPECT_EQ(d.isBlocking(), step.blocking) << step.what;
        EXPECT_EQ(app->statuses.size(), step.broadcasts) << step.what;
    }
    EXPECT_TRUE(exits->watched.count(4242));
    EXPECT_EQ(loggedCount("new=false -> 1 active"), 1u);
    EXPECT_TRUE(logged("Release for unknown key 'claude-code:s1' — no-op"));
}

}  // namespace
}  // namespace velantrix::testing
