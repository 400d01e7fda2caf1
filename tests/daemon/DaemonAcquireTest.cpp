/*
 * Drives the Daemon through DaemonFixture to check acquires, releases and holds. Each test starts
 * a daemon and calls its Now methods or its DaemonOperations completions. It then lets settle()
 * run what was posted and inspects the fake helper's calls, the event log, state.json, broadcasts
 * to the app and watched process exits. The tests pin the per-pid and total assertion limits, the
 * order in which refusals are checked, the clamping of expiries, reasons and tools, and recorded
 * process start times. They also pin that state.json holds each change before its answer is
 * delivered.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/model/Json.hpp"
#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

using AcquireKind = AcquireResult::Kind;
using HoldKind = HoldResult::Kind;

// Adds nothing to DaemonFixture; it gives these tests their own suite name.
class DaemonAcquire : public DaemonFixture {};

TEST_F(DaemonAcquire, AcquireThenReleaseWalksThroughHelperEventsStateAndStatus) {
    Daemon& d = start();
    // Start-up with nothing stored: the helper is told false once.
    EXPECT_EQ(helper.calls, std::vector<bool>{false});
    EXPECT_FALSE(stateBytes());

    // Each step's expectations are cumulative, so a step that changes nothing repeats the previous
    // values. A second acquire of the same key adds no helper call, event or broadcast. A second
    // release returns false and leaves everything as it was.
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
        // settle() runs the work the daemon posted, so the helper call, event, state write and
        // broadcast are all visible before the checks.
        settle();
        EXPECT_EQ(helper.calls, step.helperCalls) << step.what;
        EXPECT_EQ(events(), step.events) << step.what;
        const auto stored = state();
        // The keys below are read through stored, so state.json must exist after every step,
        // including the two where nothing is held.
        ASSERT_TRUE(stored) << step.what;
        std::vector<std::string> keys;
        for (const auto& assertion : stored->assertions)
            keys.push_back(assertion.key);
        EXPECT_EQ(keys, step.stateKeys) << step.what;
        EXPECT_EQ(d.isBlocking(), step.blocking) << step.what;
        EXPECT_EQ(app->statuses.size(), step.broadcasts) << step.what;
    }
    // The pid is watched for exit although no process 4242 was added to the fixture: unlike holds,
    // acquires are not refused for a missing process.
    EXPECT_TRUE(exits->watched.count(4242));
    // Only the repeated acquire logs as not new, with one assertion active.
    EXPECT_EQ(loggedCount("new=false -> 1 active"), 1u);
    // Releasing an unknown key is only logged as a no-op.
    EXPECT_TRUE(logged("Release for unknown key 'claude-code:s1' — no-op"));
}

// The start time of the owning process is kept with the assertion (and in state.json), so that
// a restart can tell that process from a later one given the same pid.
TEST_F(DaemonAcquire, AnAcquireWithAPidRecordsItsProcessStartTime) {
    // The last argument is the start time the daemon is expected to record: 777 for pid 4242 and
    // 888 for pid 4343.
    addProcess(4242, "bash", "/usr/bin/bash", 777);
    addProcess(4343, "sleep", "/bin/sleep", 888);
    Daemon& d = start();
    // Looks the key up in the live registry. It yields nullopt both when the key is absent and
    // when the key carries no start time.
    const auto startOf = [&](const std::string& key) {
        const auto snapshot = d.registry().snapshot();
        const auto it = std::find_if(snapshot.begin(), snapshot.end(),
                                     [&](const Assertion& a) { return a.key == key; });
        return it == snapshot.end() ? std::nullopt : it->processStartTime;
    };

    EXPECT_EQ(d.acquireNow(hook("aider:1", 4242)), AcquireResult::accepted());
    EXPECT_EQ(startOf("aider:1"), 777u);
    EXPECT_EQ(d.acquireNow(hook("aider:none")), AcquireResult::accepted());
    EXPECT_EQ(startOf("aider:none"), std::nullopt);
    // Pid 4444 was never added, so the acquire is accepted but records no start time, the same as
    // an acquire with no pid at all.
    EXPECT_EQ(d.acquireNow(hook("aider:gone", 4444)), AcquireResult::accepted());
    EXPECT_EQ(startOf("aider:gone"), std::nullopt);
    // A repeated acquire that names another process takes that process's start time.
    EXPECT_EQ(d.acquireNow(hook("aider:1", 4343)), AcquireResult::accepted());
    EXPECT_EQ(startOf("aider:1"), 888u);
    // A hold for a process too.
    const auto held = d.placeHoldNow(std::nullopt, 60.0, 4242, std::nullopt, false);
    ASSERT_EQ(held.kind, HoldKind::placed);
    EXPECT_EQ(startOf(held.key), 777u);

    // After a release of another key, the hold's start time is checked in state.json as well as in
    // the registry.
    d.releaseNow("aider:none");
    const auto stored = state();
    ASSERT_TRUE(stored);
    const auto it = std::find_if(stored->assertions.begin(), stored->assertions.end(),
                                 [&](const Assertion& a) { return a.key == held.key; });
    ASSERT_NE(it, stored->assertions.end());
    EXPECT_EQ(it->processStartTime, 777u);
}

TEST_F(DaemonAcquire, LimitsApplyToNewKeysOnly) {
    Daemon& d = start();
    // These 31 keys plus codex:p31 make 32 for pid 500, exactly the per-pid limit.
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(d.acquireNow(hook("codex:p" + std::to_string(i), 500)),
                  AcquireResult::accepted());
    EXPECT_EQ(d.acquireNow(hook("codex:p31", 500)), AcquireResult::accepted());
    // 32 of pid 500 held: a 33rd is refused, and the line names the limit.
    EXPECT_EQ(d.acquireNow(hook("codex:p32", 500)), AcquireResult::overCapacity());
    EXPECT_TRUE(logged("acquire rejected — pid 500 already holds 32 assertions"));
    // A repeated key of that pid is still accepted.
    EXPECT_EQ(d.acquireNow(hook("codex:p0", 500)), AcquireResult::accepted());

    // Pids below 1 never meet the per-pid limit and start no watch.
    for (int i = 0; i < 95; ++i)
        ASSERT_EQ(d.acquireNow(hook("aider:n" + std::to_string(i), i % 2 == 0 ? 0 : -1)),
                  AcquireResult::accepted());
    // 32 codex keys plus 95 aider keys, with pids 0 and -1 alternating, give 127, one below the
    // total limit of 128.
    EXPECT_EQ(d.registry().count(), 127u);
    // Only pid 500 is watched; the 95 keys with pids below 1 added no watch.
    EXPECT_EQ(exits->watched, std::set<std::int32_t>{500});
    EXPECT_EQ(d.acquireNow(hook("aider:last")), AcquireResult::accepted());
    // aider:last filled the registry to 128, so a new key is refused with the total-limit line.
    // Repeating aider:last is still accepted, and the count stays 128.
    EXPECT_EQ(d.acquireNow(hook("aider:over")), AcquireResult::overCapacity());
    EXPECT_TRUE(logged("acquire rejected — 128 assertions already active (key='aider:over')"));
    EXPECT_EQ(d.acquireNow(hook("aider:last")), AcquireResult::accepted());
    EXPECT_EQ(d.registry().count(), 128u);
}

TEST_F(DaemonAcquire, RefusalsComeInOrderPausedThenLatchedAndChangeNothing) {
    Daemon& d = start();
    // With the lid closed, the thermal cutout leaves a latch, and the refused acquire carries that
    // latch's blocked message.
    moveLid(true);
    d.handleThermalCutout();
    settle();
    // These snapshots are taken after the cutout settled, so later comparisons show only what the
    // pause and the refused acquires did.
    const auto eventsBefore = events();
    const auto stateBefore = stateBytes();
    const auto broadcastsBefore = app->statuses.size();
    const auto latched = d.acquireNow(hook("claude-code:a"));
    EXPECT_EQ(latched.kind, AcquireKind::cutoutLatched);
    EXPECT_EQ(latched.message, *d.cutoutLatch().blockedMessage());
    EXPECT_TRUE(logged("acquire rejected — cutout latched (key='claude-code:a')"));

    // The daemon is paused while still latched, and the acquire comes back paused rather than
    // cutoutLatched, so the paused check comes first.
    d.setPaused(true, {});
    settle();
    EXPECT_EQ(d.acquireNow(hook("claude-code:a")), AcquireResult::paused());
    EXPECT_TRUE(logged("acquire ignored — Velantrix is paused (key='claude-code:a')"));
    EXPECT_EQ(d.registry().count(), 0u);
    // Only the pause itself wrote: its event, state and broadcast.
    auto expectedEvents = eventsBefore;
    // The pause itself appends one released event; the refused acquires add none.
    expectedEvents.push_back("released");
    EXPECT_EQ(events(), expectedEvents);
    EXPECT_NE(stateBytes(), stateBefore);
    EXPECT_EQ(app->statuses.size(), broadcastsBefore + 1);
}

TEST_F(DaemonAcquire, EveryAcquireHasItsExpiryCutToTheHoldMaximum) {
    // manualHoldMaxHours also caps agent acquires: 4 h is 14400 s.
    writeConfig(R"({"manualHoldMaxHours": 4})");
    Daemon& d = start();
    Assertion longOne = hook("claude-code:long");
    longOne.acquiredAt = clock.now() - 100;
    // The acquire asks for 30 h from a start 100 s ago. The cap is measured from acquiredAt, so
    // the stored expiry becomes acquiredAt + 14400, not now + 14400.
    longOne.expiresAt = longOne.acquiredAt + 30 * 3600;
    d.acquireNow(longOne);
    d.acquireNow(hook("claude-code:none"));
    std::map<std::string, std::optional<double>> expiries;
    for (const auto& assertion : d.registry().snapshot())
        expiries[assertion.key] = assertion.expiresAt;
    EXPECT_EQ(expiries["claude-code:long"], longOne.acquiredAt + 4 * 3600);
    // An acquire without an expiry keeps none; the cap does not add one.
    EXPECT_EQ(expiries["claude-code:none"], std::nullopt);
    EXPECT_EQ(state()->assertions.size(), 2u);
}

TEST_F(DaemonAcquire, HoldsAreBuiltClampedAndMappedFromTheAcquire) {
    writeConfig(R"({"manualHoldMaxHours": 4})");
    addProcess(77, "sleep", "/bin/sleep");
    Daemon& d = start();

    // Arguments are reason, seconds, pid, tool and the holds-display flag, as the calls below use
    // them. Ten hours ask for 36000 s and are cut to the 4 h maximum, giving a ttl of 14400.
    const auto placed =
        d.placeHoldNow(std::nullopt, 10 * 3600.0, std::nullopt, std::string(), true);
    ASSERT_EQ(placed.kind, HoldKind::placed);
    EXPECT_EQ(placed.ttl, 14400);
    EXPECT_EQ(placed.count, 1);
    EXPECT_EQ(placed.key.rfind("hold:", 0), 0u);
    // The key is hold: followed by eight more characters, 13 in all.
    EXPECT_EQ(placed.key.size(), 13u);
    const auto held = d.registry().snapshot().at(0);
    // An empty tool becomes manual, no pid becomes -1, and an empty reason is stored as no reason.
    EXPECT_EQ(held.tool, "manual");
    EXPECT_EQ(held.processName, "manual");
    EXPECT_EQ(held.pid, -1);
    EXPECT_EQ(held.origin, AssertionOrigin::manual);
    EXPECT_TRUE(held.holdsDisplay);
    EXPECT_EQ(held.expiresAt, clock.now() + 14400);
    EXPECT_EQ(held.reason, std::nullopt);
    EXPECT_TRUE(logged("hold placed key='" + placed.key + "' ttl=14400s pid=-1 reason=''"));

    const auto shortOne = d.placeHoldNow(std::string("review"), 0.5, 77, std::string("mcp"), false);
    ASSERT_EQ(shortOne.kind, HoldKind::placed);
    // Half a second comes back as a ttl of 1 s. count is the number of active assertions after
    // placing, here the two holds.
    EXPECT_EQ(shortOne.ttl, 1);
    EXPECT_EQ(shortOne.count, 2);

    // Closed and low on battery, so the battery readings that follow keep the cause latched.
    moveLid(true);
    // At 15% on battery with the lid closed, the low-battery cutout latches, and a hold is then
    // rejected with the latch's message.
    setBattery(15, true);
    d.handleLowBatteryCutout();
    settle();
    const auto latched =
        d.placeHoldNow(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    const auto message = d.cutoutLatch().blockedMessage();
    ASSERT_TRUE(message);
    const HoldResult expected = HoldResult::rejected(*message);
    EXPECT_EQ(latched, expected);
}

TEST_F(DaemonAcquire, HoldRefusalsComeBeforeAnyKeyIsMade) {
    writeConfig(R"({"agentHoldsEnabled": false})");
    Daemon& d = start();
    // Both refusals apply here, and holds being disabled in settings is reported over the pause.
    d.setPaused(true, {});
    EXPECT_EQ(d.placeHoldNow(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false),
              HoldResult::disabled());
    EXPECT_TRUE(logged("hold rejected — agent holds are disabled in settings"));

    writeConfig("{}");
    // Reloading settings with holds enabled again leaves only the pause to refuse.
    d.reloadSettings();
    EXPECT_EQ(d.placeHoldNow(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false),
              HoldResult::paused());
    EXPECT_TRUE(logged("hold rejected — Velantrix is paused"));
}

// A hold that ends with its process is refused for a process that is not there: it would end
// at once while its caller was told the computer stays awake.
TEST_F(DaemonAcquire, AHoldForAProcessThatIsNotThereIsRefusedAndPlacesNothing) {
    addProcess(4242, "sleep", "/bin/sleep");
    addProcess(4343, "sleep", "/bin/sleep");
    Daemon& d = start();
    // Pid 4343 existed at start and is gone now; 4545 never existed. Both must be refused before
    // any key, state write, event or exit watch is made.
    removeProcess(4343);
    for (const std::int32_t pid : {4343, 4545}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(d.placeHoldNow(std::string("build"), 3600.0, pid, std::nullopt, false),
                  HoldResult::rejected("no process " + std::to_string(pid)));
        EXPECT_TRUE(logged("hold rejected — no process " + std::to_string(pid)));
    }
    settle();
    EXPECT_EQ(d.registry().count(), 0u);
    EXPECT_FALSE(stateBytes());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(exits->watched.empty());

    EXPECT_EQ(d.placeHoldNow(std::string("build"), 3600.0, 4242, std::nullopt, false).kind,
              HoldKind::placed);
    EXPECT_TRUE(exits->watched.count(4242));
}

TEST_F(DaemonAcquire, AFullRegistryRefusesAHoldWithItsOwnMessage) {
    Daemon& d = start();
    // 128 acquires fill the registry. The hold is then refused with a hold-specific message rather
    // than the acquire's overCapacity result.
    for (int i = 0; i < 128; ++i)
        d.acquireNow(hook("aider:n" + std::to_string(i)));
    EXPECT_EQ(d.placeHoldNow(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false),
              HoldResult::rejected("Too many active assertions — hold not placed."));
}

TEST_F(DaemonAcquire, AHoldsReasonAndToolGetTheLimitsOfAnAcquire) {
    Daemon& d = start();
    const std::string longReason(5000, 'r');
    const auto placed =
        d.placeHoldNow(longReason, std::nullopt, std::nullopt, std::string(64, 't'), false);
    ASSERT_EQ(placed.kind, HoldKind::placed);
    const auto held = d.registry().snapshot().at(0);
    EXPECT_EQ(held.reason, std::string(1024, 'r'));
    EXPECT_EQ(held.tool, std::string(64, 't'));

    // 65 characters (each of several bytes) is one too many.
    std::string tooLong;
    // 65 two-byte characters (130 bytes in UTF-8) are refused with a message naming 64 characters.
    // Nothing is placed, so the count stays 1.
    for (int i = 0; i < 65; ++i)
        tooLong += "é";
    EXPECT_EQ(d.placeHoldNow(std::nullopt, std::nullopt, std::nullopt, tooLong, false),
              HoldResult::rejected("tool exceeds 64 characters"));
    EXPECT_EQ(d.registry().count(), 1u);
}

TEST_F(DaemonAcquire, TheServersGetTheirAnswersThroughCompletions) {
    Daemon& d = start();
    // Calls go through the DaemonOperations interface, and each result is read from its completion
    // after settle().
    DaemonOperations& operations = d;
    std::optional<AcquireResult> acquired;
    operations.acquire(hook("codex:x"), [&](AcquireResult r) { acquired = r; });
    std::optional<HoldResult> held;
    operations.placeHold(std::nullopt, 60.0, std::nullopt, std::nullopt, false,
                         [&](HoldResult r) { held = r; });
    std::optional<bool> released;
    operations.releaseAssertion("codex:x", [&](bool r) { released = r; });
    std::optional<DaemonStatus> status;
    operations.currentStatus([&](DaemonStatus s) { status = s; });
    settle();
    EXPECT_EQ(acquired, AcquireResult::accepted());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->kind, HoldKind::placed);
    EXPECT_EQ(released, true);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->assertions.size(), 1u);
    // codex:x was acquired and then released, so the one assertion left is the hold.
    EXPECT_EQ(operations.assertionCount(), 1u);
}

// A daemon killed right after it answered must still find what it answered in state.json at the
// next start: each answer is checked against the file at the moment it comes.
TEST_F(DaemonAcquire, NoAnswerComesBeforeTheStateFileHoldsItsChange) {
    Daemon& d = start();
    DaemonOperations& operations = d;
    // True only when state.json exists and lists the key; the file is read afresh on every call.
    const auto stored = [&](const std::string& key) {
        const auto held = state();
        return held && std::any_of(held->assertions.begin(), held->assertions.end(),
                                   [&](const Assertion& a) { return a.key == key; });
    };

    // Each answer checks the file as it comes; the answers come in order.
    std::vector<std::string> answers;
    std::optional<HoldResult> held;
    // The completion runs when the answer is delivered, so each check inside it sees the file as
    // it was at that moment.
    operations.acquire(hook("codex:x"), [&](AcquireResult r) {
        EXPECT_EQ(r, AcquireResult::accepted());
        EXPECT_TRUE(stored("codex:x"));
        answers.push_back("acquired");
    });
    settle();
    // The repeated acquire and the hold are posted together before one settle, yet their answers
    // must still come in the order asked.
    operations.acquire(hook("codex:x"), [&](AcquireResult) {
        EXPECT_TRUE(stored("codex:x"));
        answers.push_back("acquired again");
    });
    operations.placeHold(std::nullopt, 60.0, std::nullopt, std::nullopt, false, [&](HoldResult r) {
        held = r;
        EXPECT_TRUE(stored(r.key));
        answers.push_back("held");
    });
    settle();
    operations.releaseAssertion("codex:x", [&](bool r) {
        EXPECT_TRUE(r);
        // The release answer must come only after the key is gone from the file.
        EXPECT_FALSE(stored("codex:x"));
        answers.push_back("released");
    });
    settle();
    operations.forceReleaseAll([&] {
        EXPECT_TRUE(state()->assertions.empty());
        answers.push_back("released all");
    });
    settle();
    operations.setPaused(true, [&] {
        EXPECT_TRUE(state()->paused);
        answers.push_back("paused");
    });
    settle();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->kind, HoldKind::placed);
    // Any missing or reordered entry means an answer was skipped or delivered out of order.
    EXPECT_EQ(answers, (std::vector<std::string>{"acquired", "acquired again", "held", "released",
                                                 "released all", "paused"}));
}

}  // namespace
}  // namespace velantrix::testing
