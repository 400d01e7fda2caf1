/*
 * Exercises AssertionRegistry, a keyed table of assertions read against a manual clock. Each
 * change bumps a version counter, and two streams publish flips of "any assertion held" (blocking)
 * and "any assertion wants the display". Each stream hands every value to its single consumer as
 * its own task on a manual task queue, so nothing arrives until the queue runs, and values yielded
 * before attach wait in the stream. Tests cover upsert merging, removal by key, pid or all,
 * restore, quiet updates that bump the version without publishing, and snapshot order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/ManualClock.hpp"
#include "platform/testing/ManualTaskQueue.hpp"
#include "shared/model/AssertionRegistry.hpp"

namespace velantrix {
namespace {

// Fixed base time; every other time in these tests is an offset from it.
constexpr double T0 = 800000000.0;

// Builds a hook-origin assertion for tool "codex" with no reason and no expiry, so only key, pid,
// time and display vary between calls.
Assertion hookAssertion(const std::string& key, std::int32_t pid, double acquiredAt,
                        bool display = false) {
    return Assertion::make(key, "codex", std::nullopt, pid, "codex", acquiredAt, std::nullopt,
                           AssertionOrigin::hook, display);
}

// A registry with both streams attached to one manual main loop; every delivered value is
// logged as "blocking:true", "display:false", ... in the order the loop delivered it.
class RegistryTest : public ::testing::Test {
  protected:
    // Attaching in the constructor lets every fixture test see deliveries from its first mutation.
    RegistryTest() { attachBoth(); }

    void attachBoth() {
        registry.blockingStateChanges().attach(queue.poster(), [this](const bool& value) {
            log.push_back(std::string("blocking:") + (value ? "true" : "false"));
        });
        registry.displayStateChanges().attach(queue.poster(), [this](const bool& value) {
            log.push_back(std::string("display:") + (value ? "true" : "false"));
        });
    }

    // Runs the loop and returns what it delivered since the last call.
    std::vector<std::string> delivered() {
        // Values reach the log only while the queue runs, so the loop must run before the log is
        // taken; the swap leaves log empty for the next call.
        queue.runAll();
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }

    // Declared before registry, so clock and queue are built first and are destroyed after it.
    testing::ManualClock clock{T0};
    testing::ManualTaskQueue queue;
    AssertionRegistry registry{clock};
    std::vector<std::string> log;
};

using Log = std::vector<std::string>;

// Creating a registry posts nothing, so no initial false value is ever delivered.
TEST_F(RegistryTest, StartsEmptyAndYieldsNothingAtCreation) {
    EXPECT_EQ(registry.version(), 0u);
    EXPECT_FALSE(registry.isBlocking());
    EXPECT_FALSE(registry.wantsDisplay());
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(delivered(), Log{});
}

// A new key returns true, adds one to the version and stores the record as given: its own
// lastActivityAt stays even though the clock has moved on by 5.
TEST_F(RegistryTest, UpsertOfANewKeyStoresTheRecordUnchanged) {
    Assertion a = hookAssertion("codex:1", 10, T0 - 50);
    a.waitingFor = "input";
    a.lastActivityAt = T0 - 40;
    clock.advance(5);
    EXPECT_TRUE(registry.upsert(a));
    ASSERT_EQ(registry.snapshot().size(), 1u);
    EXPECT_EQ(registry.snapshot()[0], a);
    EXPECT_EQ(registry.version(), 1u);
    // Going from none to one assertion yields blocking true only; display stays false, and an
    // unchanged state sends no value.
    EXPECT_EQ(delivered(), (Log{"blocking:true"}));
}

// Each case starts from a fresh registry holding one manual assertion, then upserts a sniffed one
// under the same key. The merge keeps key, tool, origin and acquiredAt from the held record,
// clears waitingFor, and sets lastActivityAt to the clock time (T0 + 60, not the incoming T0 +
// 50).
TEST_F(RegistryTest, UpsertOfAHeldKeyMergesFieldByField) {
    struct Case {
        const char* name;
        std::int32_t newPid;
        std::optional<std::string> newReason;
        std::optional<double> newExpiry;
        bool newDisplay;
        // expected after the merge
        std::int32_t pid;
        const char* processName;
        std::optional<std::string> reason;
        std::optional<double> expiry;
        bool display;
    };
    // Pid and processName come from the incoming record only when its pid is positive, so pids 0
    // and -1 keep 10 and "old-proc". Reason and expiry are replaced only by present values, and
    // display can switch on.
    const Case cases[] = {
        {"new pid wins", 77, std::nullopt, std::nullopt, false, 77, "new-proc", "old reason",
         T0 + 100, false},
        {"pid 0 keeps old", 0, std::nullopt, std::nullopt, false, 10, "old-proc", "old reason",
         T0 + 100, false},
        {"pid -1 keeps old", -1, "new reason", T0 + 500, false, 10, "old-proc", "new reason",
         T0 + 500, false},
        {"display switches on", 10, std::nullopt, std::nullopt, true, 10, "new-proc", "old reason",
         T0 + 100, true},
    };
    for (const auto& c : cases) {
        AssertionRegistry reg(clock);
        Assertion old = Assertion::make("codex:1", "codex", std::string("old reason"), 10,
                                        "old-proc", T0, 100.0, AssertionOrigin::manual, false);
        old.waitingFor = "permission";
        reg.upsert(old);

        clock.set(T0 + 60);
        Assertion incoming =
            Assertion::make("codex:1", "other-tool", c.newReason, c.newPid, "new-proc", T0 + 50,
                            std::nullopt, AssertionOrigin::sniffed, c.newDisplay);
        incoming.expiresAt = c.newExpiry;
        incoming.waitingFor = "new wait";
        // Returns false because the key was already held, yet the merge still counts as a version
        // step, giving 2.
        EXPECT_FALSE(reg.upsert(incoming)) << c.name;
        EXPECT_EQ(reg.version(), 2u) << c.name;

        const Assertion merged = reg.snapshot().at(0);
        EXPECT_EQ(merged.key, "codex:1") << c.name;
        EXPECT_EQ(merged.tool, "codex") << c.name;
        EXPECT_EQ(merged.origin, AssertionOrigin::manual) << c.name;
        EXPECT_EQ(merged.acquiredAt, T0) << c.name;
        EXPECT_EQ(merged.lastActivityAt, T0 + 60) << c.name;
        EXPECT_EQ(merged.waitingFor, std::nullopt) << c.name;
        EXPECT_EQ(merged.pid, c.pid) << c.name;
        EXPECT_EQ(merged.processName, c.processName) << c.name;
        EXPECT_EQ(merged.reason, c.reason) << c.name;
        EXPECT_EQ(merged.expiresAt, c.expiry) << c.name;
        EXPECT_EQ(merged.holdsDisplay, c.display) << c.name;
        // Resets the shared clock so the next case starts from T0.
        clock.set(T0);
    }
}

// The display wish is sticky under upsert: a later record with holdsDisplay false leaves it true,
// so only removal can clear it.
TEST_F(RegistryTest, UpsertNeverSwitchesTheDisplayWishOff) {
    registry.upsert(hookAssertion("codex:1", 10, T0, true));
    registry.upsert(hookAssertion("codex:1", 10, T0, false));
    EXPECT_TRUE(registry.wantsDisplay());
    EXPECT_EQ(delivered(), (Log{"blocking:true", "display:true"}));
}

// Values go out only when an aggregate state flips, so adding a second holder or removing one of
// two sends nothing. When both states flip in one call, blocking is delivered before display.
TEST_F(RegistryTest, StreamsCarryTransitionsOnlyWithBlockingBeforeDisplay) {
    registry.upsert(hookAssertion("a:1", 10, T0));
    EXPECT_EQ(delivered(), (Log{"blocking:true"}));
    registry.upsert(hookAssertion("b:1", 11, T0));
    EXPECT_EQ(delivered(), Log{});
    registry.upsert(hookAssertion("b:1", 11, T0, true));
    EXPECT_EQ(delivered(), (Log{"display:true"}));
    registry.remove("a:1");
    EXPECT_EQ(delivered(), Log{});
    registry.remove("b:1");
    EXPECT_EQ(delivered(), (Log{"blocking:false", "display:false"}));
    registry.upsert(hookAssertion("c:1", 12, T0, true));
    EXPECT_EQ(delivered(), (Log{"blocking:true", "display:true"}));
}

// Each flip is queued when it happens and never coalesced, so three on/off rounds before the loop
// runs still deliver all twelve values in order.
TEST_F(RegistryTest, EveryTransitionArrivesInOrderEvenWhenTheLoopRunsLate) {
    for (int i = 0; i < 3; ++i) {
        registry.upsert(hookAssertion("a:1", 10, T0, true));
        registry.removeAll();
    }
    EXPECT_TRUE(log.empty());  // nothing is delivered outside the loop
    EXPECT_EQ(delivered(),
              (Log{"blocking:true", "display:true", "blocking:false", "display:false",
                   "blocking:true", "display:true", "blocking:false", "display:false",
                   "blocking:true", "display:true", "blocking:false", "display:false"}));
}

// With no consumer, the stream keeps its values: three blocking flips are pending, and a later
// attach posts them in order. The display stream keeps only two flips, because the last upsert
// does not ask for the display.
TEST(RegistryStreams, ValuesYieldedBeforeAConsumerAttachesAreKept) {
    testing::ManualClock clock{T0};
    testing::ManualTaskQueue queue;
    AssertionRegistry registry{clock};
    registry.upsert(hookAssertion("a:1", 10, T0, true));
    registry.removeAll();
    registry.upsert(hookAssertion("a:1", 10, T0));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(registry.blockingStateChanges().pendingCount(), 3u);

    std::vector<bool> blocking;
    std::vector<bool> display;
    registry.blockingStateChanges().attach(queue.poster(),
                                           [&](const bool& v) { blocking.push_back(v); });
    queue.runAll();
    EXPECT_EQ(blocking, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(registry.blockingStateChanges().pendingCount(), 0u);

    registry.displayStateChanges().attach(queue.poster(),
                                          [&](const bool& v) { display.push_back(v); });
    queue.runAll();
    EXPECT_EQ(display, (std::vector<bool>{true, false}));
}

// runOne runs exactly one value per task, so values are not batched; it returns false once the
// queue is empty.
TEST(RegistryStreams, EachValueIsItsOwnTaskOnTheLoop) {
    testing::ManualClock clock{T0};
    testing::ManualTaskQueue queue;
    AssertionRegistry registry{clock};
    std::vector<bool> blocking;
    registry.blockingStateChanges().attach(queue.poster(),
                                           [&](const bool& v) { blocking.push_back(v); });
    registry.upsert(hookAssertion("a:1", 10, T0));
    registry.removeAll();
    ASSERT_TRUE(queue.runOne());
    EXPECT_EQ(blocking, std::vector<bool>{true});
    ASSERT_TRUE(queue.runOne());
    EXPECT_EQ(blocking, (std::vector<bool>{true, false}));
    EXPECT_FALSE(queue.runOne());
}

// The exception escapes runOne to the caller, but the next value stays queued and is still
// delivered, so a failing consumer loses no later values.
TEST(RegistryStreams, AConsumerThatThrowsDoesNotStallTheStream) {
    testing::ManualClock clock{T0};
    testing::ManualTaskQueue queue;
    AssertionRegistry registry{clock};
    std::vector<bool> seen;
    registry.blockingStateChanges().attach(queue.poster(), [&](const bool& v) {
        seen.push_back(v);
        if (v)
            throw std::runtime_error("consumer failed");
    });
    registry.upsert(hookAssertion("a:1", 10, T0));
    registry.removeAll();
    EXPECT_THROW(queue.runOne(), std::runtime_error);
    queue.runAll();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// The task posted before the registry went away still runs (runAll counts it) but never reaches
// the consumer.
TEST(RegistryStreams, TasksLeftOnTheLoopAfterTheRegistryIsGoneDoNothing) {
    testing::ManualClock clock{T0};
    testing::ManualTaskQueue queue;
    int calls = 0;
    {
        AssertionRegistry registry{clock};
        registry.blockingStateChanges().attach(queue.poster(), [&](const bool&) { ++calls; });
        registry.upsert(hookAssertion("a:1", 10, T0));
    }
    EXPECT_EQ(queue.runAll(), 1u);
    EXPECT_EQ(calls, 0);
}

TEST(RegistryStreams, AStreamTakesOneConsumer) {
    testing::ManualClock clock{T0};
    testing::ManualTaskQueue queue;
    AssertionRegistry registry{clock};
    registry.blockingStateChanges().attach(queue.poster(), [](const bool&) {});
    EXPECT_THROW(registry.blockingStateChanges().attach(queue.poster(), [](const bool&) {}),
                 std::logic_error);
}

// remove returns whether the key was held; a miss leaves both the version and the streams
// untouched.
TEST_F(RegistryTest, RemoveOfAnAbsentKeyChangesNothing) {
    registry.upsert(hookAssertion("a:1", 10, T0));
    delivered();
    EXPECT_FALSE(registry.remove("a:2"));
    EXPECT_EQ(registry.version(), 1u);
    EXPECT_EQ(delivered(), Log{});
    EXPECT_TRUE(registry.remove("a:1"));
    EXPECT_EQ(registry.version(), 2u);
    EXPECT_EQ(delivered(), (Log{"blocking:false"}));
}

// removeAll(pid) matches nothing for pids 0 and -1, even though records carry them, nor for an
// unknown pid. A single call counts as one version step however many records it drops. Blocking
// false is sent only when the last holder goes.
TEST_F(RegistryTest, RemoveAllOfAProcess) {
    registry.upsert(hookAssertion("a:1", 10, T0));
    registry.upsert(hookAssertion("a:2", 10, T0));
    registry.upsert(hookAssertion("a:3", 11, T0));
    registry.upsert(hookAssertion("none:1", -1, T0));
    registry.upsert(hookAssertion("none:2", 0, T0));
    delivered();
    const auto before = registry.version();

    for (std::int32_t pid : {0, -1, 99}) {
        EXPECT_EQ(registry.removeAll(pid), 0u) << pid;
        EXPECT_EQ(registry.version(), before) << pid;
        EXPECT_EQ(registry.count(), 5u) << pid;
    }
    EXPECT_EQ(registry.removeAll(10), 2u);
    EXPECT_EQ(registry.version(), before + 1);  // counted once for both
    EXPECT_EQ(registry.count(), 3u);
    EXPECT_EQ(delivered(), Log{});
    registry.remove("none:1");
    registry.remove("none:2");
    EXPECT_EQ(registry.removeAll(11), 1u);
    EXPECT_EQ(delivered(), (Log{"blocking:false"}));
}

// removeAll with no argument bumps the version even on an empty table, but sends a value only if a
// state actually flipped.
TEST_F(RegistryTest, RemoveAllAlwaysCounts) {
    registry.removeAll();
    EXPECT_EQ(registry.version(), 1u);
    EXPECT_EQ(delivered(), Log{});
    registry.upsert(hookAssertion("a:1", 10, T0, true));
    registry.removeAll();
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_EQ(registry.version(), 3u);
}

// restore drops the old table and inserts the list in order, so a later duplicate key replaces the
// earlier one whole instead of merging. That leaves "r:2" and the second "r:1", sorted by
// acquiredAt (T0 - 20 before T0 - 5). One restore counts as one version step and publishes
// whatever states flipped.
TEST_F(RegistryTest, RestoreReplacesTheWholeTable) {
    registry.upsert(hookAssertion("old:1", 10, T0));
    Assertion first = hookAssertion("r:1", 20, T0 - 10);
    Assertion second = hookAssertion("r:1", 21, T0 - 5, true);
    registry.restore({first, hookAssertion("r:2", 22, T0 - 20), second});
    const auto snapshot = registry.snapshot();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].key, "r:2");
    EXPECT_EQ(snapshot[1], second);
    EXPECT_EQ(registry.version(), 2u);
    EXPECT_EQ(delivered(), (Log{"blocking:true", "display:true"}));

    // Restoring an empty list still counts as a version step and clears both states.
    registry.restore({});
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_EQ(registry.version(), 3u);
    EXPECT_EQ(delivered(), (Log{"blocking:false", "display:false"}));
}

TEST_F(RegistryTest, RestoreIntoAFreshRegistryYieldsBlocking) {
    registry.restore({hookAssertion("r:1", 20, T0)});
    EXPECT_EQ(delivered(), (Log{"blocking:true"}));
}

// touch, setExpiry and setWaitingFor on an absent key change nothing. On a held key each call
// bumps the version, so five calls take it from 1 to 6, but none publishes. touch stamps the
// current clock time.
TEST_F(RegistryTest, QuietMutationsCountOnlyForHeldKeysAndNeverPublish) {
    Assertion a = hookAssertion("a:1", 10, T0);
    a.waitingFor = "input";
    registry.upsert(a);
    delivered();

    registry.touch("absent");
    registry.setExpiry("absent", T0 + 10);
    registry.setWaitingFor("absent", "x");
    EXPECT_EQ(registry.version(), 1u);
    EXPECT_EQ(registry.count(), 1u);

    clock.set(T0 + 42);
    registry.touch("a:1");
    EXPECT_EQ(registry.snapshot()[0].lastActivityAt, T0 + 42);
    registry.setExpiry("a:1", T0 + 300);
    EXPECT_EQ(registry.snapshot()[0].expiresAt, T0 + 300);
    registry.setExpiry("a:1", std::nullopt);
    EXPECT_EQ(registry.snapshot()[0].expiresAt, std::nullopt);
    registry.setWaitingFor("a:1", std::nullopt);
    EXPECT_EQ(registry.snapshot()[0].waitingFor, std::nullopt);
    registry.setWaitingFor("a:1", "permission");
    EXPECT_EQ(registry.snapshot()[0].waitingFor, "permission");
    EXPECT_EQ(registry.version(), 6u);
    EXPECT_EQ(delivered(), Log{});
}

// Order is by acquiredAt, not by insertion or key; snapshotWithVersion returns the list and
// version together, so the list matches that version.
TEST_F(RegistryTest, SnapshotIsSortedByAcquiredAtAndAgreesWithVersion) {
    registry.upsert(hookAssertion("ten", 1, T0 + 3600));
    registry.upsert(hookAssertion("nine", 2, T0));
    registry.upsert(hookAssertion("eleven", 3, T0 + 7200));
    const auto [assertions, version] = registry.snapshotWithVersion();
    EXPECT_EQ(version, 3u);
    ASSERT_EQ(assertions.size(), 3u);
    EXPECT_EQ(assertions[0].key, "nine");
    EXPECT_EQ(assertions[1].key, "ten");
    EXPECT_EQ(assertions[2].key, "eleven");
}

}  // namespace
}  // namespace velantrix
