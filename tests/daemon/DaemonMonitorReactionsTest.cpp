#include <gtest/gtest.h>

#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

using Reason = IdleReleaseEvaluator::Release::Reason;
using Wait = SessionWaitEvaluator;

class DaemonMonitorReactions : public DaemonFixture {};

TEST_F(DaemonMonitorReactions, AProcessExitReleasesEverythingOfThatProcessAtOnce) {
    Daemon& d = start();
    addProcess(4242, "claude", "/usr/bin/claude");
    for (const char* key : {"claude-code:a", "claude-code:b", "claude-code:c"})
        d.acquireNow(hook(key, 4242));
    d.acquireNow(hook("codex:other", 77));
    d.forceReleaseAll({});
    settle();
    for (const char* key : {"claude-code:a", "claude-code:b", "claude-code:c"})
        d.acquireNow(hook(key, 4242));
    d.acquireNow(hook("codex:other", 77));
    settle();
    const auto eventsBefore = events().size();

    // An exit of a pid that holds nothing only sets the cause.
    d.handleProcessExit(999);
    EXPECT_EQ(d.lastReleaseCause(), ReleaseCause::workComplete);
    EXPECT_EQ(events().size(), eventsBefore);

    ASSERT_TRUE(exits->exit(4242));
    settle();
    EXPECT_TRUE(logged("Released 3 assertion(s) after PID 4242 exited"));
    EXPECT_EQ(events().size(), eventsBefore + 1);
    EXPECT_EQ(events().back(), "released");
    ASSERT_EQ(state()->assertions.size(), 1u);
    EXPECT_EQ(state()->assertions[0].key, "codex:other");
}

TEST_F(DaemonMonitorReactions, AnIdleBatchSetsItsCauseAndRecordsOnce) {
    Daemon& d = start();
    struct Case {
        const char* what;
        std::vector<std::string> held;
        std::vector<IdleReleaseEvaluator::Release> releases;
        ReleaseCause cause;
        bool recorded;
    };
    const Case cases[] = {
        {"one expiry", {"a:1"}, {{"a:1", Reason::ttlExpired}}, ReleaseCause::holdExpired, true},
        {"expiry and idle",
         {"a:1", "a:2"},
         {{"a:1", Reason::ttlExpired}, {"a:2", Reason::cpuIdle}},
         ReleaseCause::workComplete,
         true},
        {"a key listed twice",
         {"a:1"},
         {{"a:1", Reason::maxAgeBackstop}, {"a:1", Reason::ttlExpired}},
         ReleaseCause::holdExpired,
         true},
        {"keys released meanwhile",
         {},
         {{"a:9", Reason::deadProcess}},
         ReleaseCause::workComplete,
         false},
    };
    for (const auto& c : cases) {
        d.setPaused(false, {});
        for (const auto& key : c.held)
            d.acquireNow(hook(key));
        d.forceReleaseAll({});  // a userAction cause to be replaced
        for (const auto& key : c.held)
            d.acquireNow(hook(key));
        settle();
        const auto eventsBefore = events().size();
        const auto broadcasts = app->statuses.size();
        d.handleIdleRelease(c.releases);
        EXPECT_EQ(d.lastReleaseCause(), c.cause) << c.what;
        EXPECT_EQ(events().size(), eventsBefore + (c.recorded ? 1 : 0)) << c.what;
        if (c.recorded) {
            EXPECT_EQ(events().back(), "idleRelease") << c.what;
        }
        EXPECT_EQ(app->statuses.size(), broadcasts + (c.recorded ? 1 : 0)) << c.what;
        EXPECT_EQ(d.registry().count(), 0u) << c.what;
        settle();
    }
}

TEST_F(DaemonMonitorReactions, TheIdleSweepReleasesDeadAndExpiredAssertions) {
    Daemon& d = start();
    addProcess(300, "codex", "/usr/bin/codex");
    d.acquireNow(hook("codex:dead", 300));
    d.acquireNow(hook("claude-code:timed", -1, 10.0));
    d.acquireNow(hook("aider:stays"));
    settle();
    // The process ends after the reconcile, which would release it before asking for the block.
    advance(Daemon::reconcileInterval);
    removeProcess(300);
    advance(30 - Daemon::reconcileInterval);
    std::vector<std::string> keys;
    for (const auto& assertion : d.registry().snapshot())
        keys.push_back(assertion.key);
    EXPECT_EQ(keys, std::vector<std::string>{"aider:stays"});
    EXPECT_EQ(events().back(), "idleRelease");
    EXPECT_EQ(d.lastReleaseCause(), ReleaseCause::workComplete);
}

TEST_F(DaemonMonitorReactions, AnAgentWaitingMinutesForItsModelKeepsItsTurnAwake) {
    Daemon& d = start();
    addProcess(400, "codex", "/usr/bin/codex");  // uses no CPU at all
    proc.addDescriptor(400, 25, "socket:[31337]");
    // The request went out as the turn began; the answer takes four minutes.
    machine.connections->listed = std::vector<TcpConnection>{{31337, true, 0, 500}};
    d.acquireNow(hook("codex:turn", 400));
    settle();
    for (int sweep = 1; sweep <= 8; ++sweep) {
        machine.connections->listed->front().msSinceDataSent = sweep * 30000;
        machine.connections->listed->front().msSinceDataReceived = sweep * 30000 + 500;
        advance(30);
    }
    EXPECT_TRUE(d.registry().contains("codex:turn")) << "still waiting after 240 s";

    // The answer came; the turn's end hook never ran (the user interrupted it): the agent sits
    // idle at its prompt and is released after the idle threshold.
    machine.connections->listed = std::vector<TcpConnection>{{31337, true, 240100, 240000}};
    for (int sweep = 1; sweep <= 4 && d.registry().contains("codex:turn"); ++sweep) {
        machine.connections->listed->front().msSinceDataSent += 30000;
        machine.connections->listed->front().msSinceDataReceived += 30000;
        advance(30);
    }
    EXPECT_FALSE(d.registry().contains("codex:turn"));
    EXPECT_EQ(events().back(), "idleRelease");
}

// An agent whose connections the sweep cannot all see (the listing was cut short) keeps its lock
// however long it is quiet; the status says why while that lasts, and the app is told as it
// begins and ends.
TEST_F(DaemonMonitorReactions, AnAgentWhoseConnectionsCannotAllBeSeenIsKeptAndTheStatusSaysWhy) {
    const std::vector<std::string> unseen{
        "An agent's network connections can't all be seen (the system's list of connections was "
        "cut short or failed), so it counts as busy and isn't released while idle."};
    Daemon& d = start();
    addProcess(400, "codex", "/usr/bin/codex");  // uses no CPU at all
    proc.addDescriptor(400, 25, "socket:[31337]");
    machine.connections->listed = std::vector<TcpConnection>{};
    machine.connections->complete = false;
    d.acquireNow(hook("codex:turn", 400));
    settle();
    const std::size_t before = app->statuses.size();
    advance(300);
    EXPECT_TRUE(d.registry().contains("codex:turn"));
    EXPECT_EQ(d.statusNow().warnings, unseen);
    ASSERT_GT(app->statuses.size(), before);
    EXPECT_EQ(app->statuses.back().warnings, unseen) << "told as it began";

    // Seen whole again: its socket is no connection, the warning goes, and so does the agent,
    // one threshold after the last sweep that counted it busy.
    machine.connections->complete = true;
    advance(30);
    EXPECT_TRUE(d.statusNow().warnings.empty());
    EXPECT_TRUE(app->statuses.back().warnings.empty());
    advance(60);
    EXPECT_TRUE(d.registry().contains("codex:turn"));
    advance(30);
    EXPECT_FALSE(d.registry().contains("codex:turn"));
}

// With the defaults (a 90 s threshold, a sweep every 30 s), when an agent whose turn's end hook
// never ran is released, in seconds after its acquire: it sent its model a request as the turn
// began and got the answer at answeredAt, and its CPU worked (a CPU second a second) until
// cpuUntil. Another assertion held since some seconds before the acquire keeps the sweep going,
// so that the acquire falls between two sweeps.
TEST_F(DaemonMonitorReactions, AQuietAgentGoesAtTheFirstSweepPastOneThresholdAfterItsLastWork) {
    struct Case {
        const char* what;
        double sweepingBefore;  // seconds the sweep ran before the acquire (0: it starts with it)
        double answeredAt;
        double cpuUntil;
        double releasedAt;
    };
    const Case cases[] = {
        {"answered 5 s in", 0, 5, 0, 120},
        {"answered just before the first sweep", 0, 29, 0, 120},
        {"answered after the first sweep", 0, 40, 0, 150},
        {"answered after three sweeps", 0, 100, 0, 210},
        {"answered 8 s in, the first sweep 13 s in", 17, 8, 0, 103},
        {"answered 5 s in, its CPU at work until 20 s", 0, 5, 20, 150},
        {"answered 5 s in, its CPU at work until 40 s", 0, 5, 40, 180},
    };
    const double threshold = 90;
    Daemon& d = start();
    std::int32_t pid = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++pid;
        ProcFixture::Process agent{
            .pid = pid, .parent = 1, .comm = "codex", .exe = "/usr/bin/codex"};
        proc.add(agent);
        proc.addDescriptor(pid, 25, "socket:[" + std::to_string(pid) + "]");
        machine.connections->listed = std::vector<TcpConnection>{};
        if (c.sweepingBefore > 0) {
            d.acquireNow(hook("aider:keeper"));
            settle();
            advance(c.sweepingBefore);
        }
        d.acquireNow(hook("codex:turn", pid));
        settle();
        double at = 0;
        while (d.registry().contains("codex:turn") && at < 600) {
            // How the kernel stamps the connection and how much CPU the agent used, at the end
            // of the next second: the request went out at the acquire, which the connection was
            // set up just before.
            const double now = at + 1;
            const double sent = now, received = now < c.answeredAt ? now + 0.5 : now - c.answeredAt;
            machine.connections->listed = std::vector<TcpConnection>{
                {static_cast<std::uint64_t>(pid), true, static_cast<std::uint32_t>(sent * 1000),
                 static_cast<std::uint32_t>(received * 1000)}};
            agent.userTicks = static_cast<unsigned long long>(std::min(now, c.cpuUntil) * 100);
            proc.add(agent);
            advance(1);
            at = now;
        }
        EXPECT_EQ(at, c.releasedAt);
        EXPECT_GT(at, std::max(c.answeredAt, c.cpuUntil) + threshold) << "never before its time";
        EXPECT_EQ(events().back(), "idleRelease");
        d.releaseNow("aider:keeper");
        settle();
    }
}

TEST_F(DaemonMonitorReactions, SessionWaitBatchesWriteOnceAtTheEndOrAtEachRelease) {
    Daemon& d = start();
    struct Case {
        const char* what;
        std::vector<SessionWaitEvaluator::Action> actions;
        std::size_t broadcasts;
        std::size_t events;
    };
    const double later = clock.now() + 600;
    const Case cases[] = {
        {"nothing", {}, 0, 0},
        {"one park", {Wait::Park{"claude-code:s", later}}, 1, 0},
        {"a mark and a park",
         {Wait::SetWaitingFor{"claude-code:s", "input needed"}, Wait::Park{"claude-code:s", later}},
         1,
         0},
        {"a park of an unknown key", {Wait::Park{"claude-code:gone", later}}, 1, 0},
        {"one release", {Wait::Release{"claude-code:s"}}, 1, 1},
        {"a park then a release",
         {Wait::Park{"claude-code:s", later}, Wait::Release{"claude-code:s"}},
         2,
         1},
    };
    for (const auto& c : cases) {
        d.acquireNow(hook("claude-code:s"));
        settle();
        const auto broadcasts = app->statuses.size();
        const auto eventsBefore = events().size();
        bool done = false;
        d.applySessionWaitActions(c.actions, [&] { done = true; });
        EXPECT_TRUE(done) << c.what;
        EXPECT_EQ(app->statuses.size() - broadcasts, c.broadcasts) << c.what;
        EXPECT_EQ(events().size() - eventsBefore, c.events) << c.what;
        settle();
    }
    EXPECT_EQ(d.lastReleaseCause(), ReleaseCause::holdExpired);
}

TEST_F(DaemonMonitorReactions, MarksExpiriesAndReacquiresReachTheRegistryAndTheStateFile) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:s", -1, 60.0));
    const double original = *d.registry().snapshot()[0].expiresAt;
    const double park = clock.now() + 600;
    d.applySessionWaitActions(
        {Wait::SetWaitingFor{"claude-code:s", "permission"}, Wait::Park{"claude-code:s", park}},
        {});
    auto stored = state()->assertions.at(0);
    EXPECT_EQ(stored.waitingFor, "permission");
    EXPECT_EQ(stored.expiresAt, park);
    d.applySessionWaitActions({Wait::SetWaitingFor{"claude-code:s", std::nullopt},
                               Wait::Restore{"claude-code:s", original}},
                              {});
    stored = state()->assertions.at(0);
    EXPECT_EQ(stored.waitingFor, std::nullopt);
    EXPECT_EQ(stored.expiresAt, original);

    // A reacquire is an acquire: refused while paused, accepted after.
    Assertion parked = hook("claude-code:r");
    d.setPaused(true, {});
    d.applySessionWaitActions({Wait::Reacquire{parked}}, {});
    EXPECT_EQ(d.registry().count(), 0u);
    d.setPaused(false, {});
    d.applySessionWaitActions({Wait::Reacquire{parked}}, {});
    EXPECT_EQ(d.registry().count(), 1u);
    EXPECT_EQ(events().back(), "acquired");
}

TEST_F(DaemonMonitorReactions, AWaitingSessionIsParkedThroughTheMonitorAndRestoredWhenBusy) {
    addProcess(4242, "claude", "/usr/bin/claude");
    Daemon& d = start();
    d.acquireNow(hook("claude-code:S1", 4242));
    settle();
    const auto sessionFile = [&](const char* status) {
        dir.write("home/.claude/sessions/4242.json",
                  std::string(R"({"pid":4242,"sessionId":"S1","status":")") + status +
                      R"(","waitingFor":"permission"})");
    };
    sessionFile("waiting");
    advance(10);
    auto held = d.registry().snapshot().at(0);
    EXPECT_EQ(held.waitingFor, "permission");
    EXPECT_EQ(held.expiresAt, clock.now() + 600);
    EXPECT_EQ(state()->assertions.at(0).expiresAt, held.expiresAt);

    sessionFile("busy");
    advance(10);
    held = d.registry().snapshot().at(0);
    EXPECT_EQ(held.waitingFor, std::nullopt);
    EXPECT_EQ(held.expiresAt, std::nullopt);
}

}  // namespace
}  // namespace velantrix::testing
