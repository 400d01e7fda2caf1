#include "VelantrixDaemon/monitors/IdleMonitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "VelantrixDaemon/monitors/PowerAssertionReader.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakePowerAssertions.hpp"
#include "platform/testing/FakeTcpConnectionTable.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "tests/support/ProcFixture.hpp"

namespace velantrix {
namespace {

using testing::FakePowerAssertions;
using testing::FakeTcpConnectionTable;
using testing::ProcFixture;
using Release = IdleReleaseEvaluator::Release;
using Reason = Release::Reason;

class IdleMonitorTest : public ::testing::Test {
  protected:
    IdleMonitorTest()
        : table(proc.root(), 1, [this](std::int32_t pid) { return alive.count(pid) > 0; }) {
        auto fake = std::make_unique<FakePowerAssertions>();
        locks = fake.get();
        // The tables live as long as the test: shared without being owned.
        monitor = std::make_unique<IdleMonitor>(
            std::shared_ptr<const ProcessTable>(std::shared_ptr<void>(), &table), std::move(fake),
            std::shared_ptr<const TcpConnectionTable>(std::shared_ptr<void>(), &connections), clock,
            scheduler, work);
        monitor->assertionSource = [this](std::function<void(std::vector<Assertion>)> done) {
            ++sourceCalls;
            if (deferred) {
                pending = std::move(done);
                return;
            }
            done(held);
        };
        monitor->onIdleRelease = [this](std::vector<Release> releases) {
            batches.push_back(std::move(releases));
        };
    }

    // A live process with a fixed CPU time.
    void process(std::int32_t pid, std::int32_t parent, unsigned long long ticks = 100) {
        proc.add({.pid = pid, .parent = parent, .userTicks = ticks});
        alive.insert(pid);
    }

    // A live process running the program at exe, with a fixed CPU time.
    void program(std::int32_t pid, std::int32_t parent, const std::string& exe,
                 std::vector<std::string> arguments = {}) {
        proc.add({.pid = pid,
                  .parent = parent,
                  .exe = exe,
                  .arguments = std::move(arguments),
                  .userTicks = 100});
        alive.insert(pid);
    }

    // Sweeps every 30 s from now up to the given number of seconds, with the connections that
    // connectionsAt gives for each sweep's time (seconds since the first call), taking each
    // released key out of what is held. When each key was released.
    std::map<std::string, double> sweepUntil(
        double seconds, const std::function<std::vector<TcpConnection>(double)>& connectionsAt) {
        std::map<std::string, double> releasedAt;
        monitor->setBlocking(true);
        for (double at = IdleMonitor::sweepInterval; at <= seconds;
             at += IdleMonitor::sweepInterval) {
            connections.listed = connectionsAt(at);
            scheduler.advance(IdleMonitor::sweepInterval);
            for (const auto& batch : batches)
                for (const Release& release : batch)
                    releasedAt.emplace(release.key, at);
            batches.clear();
            std::erase_if(held,
                          [&](const Assertion& held) { return releasedAt.contains(held.key); });
        }
        return releasedAt;
    }

    Assertion assertion(const std::string& key, std::int32_t pid, double ageSeconds,
                        std::optional<double> ttl = std::nullopt) {
        return Assertion::make(key, "claude-code", std::nullopt, pid, "claude",
                               clock.now() - ageSeconds, ttl, AssertionOrigin::hook, false);
    }

    std::vector<std::string> lines() { return logs.sink().messages("IdleMonitor"); }

    testing::ScopedLogCapture logs;
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    ProcFixture proc;
    std::set<std::int32_t> alive;
    LinuxProcessTable table;
    FakePowerAssertions* locks;
    FakeTcpConnectionTable connections;
    // The look at the connections runs at once (its answer coming back through the scheduler),
    // or, held, when the test runs it.
    struct : BackgroundWork {
        void run(Job job) override {
            if (held)
                manual.run(std::move(job));
            else
                job();
        }
        bool held = false;
        testing::ManualBackgroundWork manual;
    } work;
    std::unique_ptr<IdleMonitor> monitor;
    std::vector<Assertion> held;
    bool deferred = false;
    std::function<void(std::vector<Assertion>)> pending;
    int sourceCalls = 0;
    std::vector<std::vector<Release>> batches;
};

TEST_F(IdleMonitorTest, SweepsEveryThirtySecondsWhileBlockingTheFirstThirtySecondsIn) {
    monitor->start();
    EXPECT_FALSE(monitor->isSweepScheduled());
    monitor->setBlocking(true);
    monitor->setBlocking(true);
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
    scheduler.advance(29);
    EXPECT_EQ(sourceCalls, 0) << "no sweep at once";
    scheduler.advance(1);
    EXPECT_EQ(sourceCalls, 1);
    scheduler.advance(60);
    EXPECT_EQ(sourceCalls, 3);

    monitor->setBlocking(false);
    scheduler.advance(120);
    EXPECT_EQ(sourceCalls, 3);
    monitor->setBlocking(true);
    scheduler.advance(29);
    EXPECT_EQ(sourceCalls, 3);
    scheduler.advance(1);
    EXPECT_EQ(sourceCalls, 4);
}

TEST_F(IdleMonitorTest, AShortenedPeriodPacesEverySweep) {
    monitor->setSweepPeriod(2);
    monitor->start();
    monitor->setBlocking(true);
    scheduler.advance(1.9);
    EXPECT_EQ(sourceCalls, 0);
    scheduler.advance(0.1);
    EXPECT_EQ(sourceCalls, 1);
    scheduler.advance(4);
    EXPECT_EQ(sourceCalls, 3);
}

TEST_F(IdleMonitorTest, StartSchedulesTheSweepWhenAlreadyBlocking) {
    monitor->setBlocking(true);
    monitor->start();
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
}

TEST_F(IdleMonitorTest, AKeyReportedTwiceReachesTheHandlerOnceWithItsFirstReason) {
    process(100, 1);
    monitor->setIdleThresholdSeconds(10);
    held = {assertion("claude-code:a", 100, 5, 1.0)};  // expired a few seconds ago
    monitor->setBlocking(true);
    scheduler.advance(30);  // first CPU sample: only the expiry counts
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<Release>{{"claude-code:a", Reason::ttlExpired}}));
    scheduler.advance(30);  // idle for 30 s > 10 s, and still expired
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (std::vector<Release>{{"claude-code:a", Reason::cpuIdle}}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Idle-releasing 1 assertions",
                                                 "Idle-releasing 1 assertions"}));
}

TEST_F(IdleMonitorTest, EveryBackstopReleaseIsLoggedWithItsKey) {
    process(100, 1);
    held = {assertion("claude-code:old", 100, 25 * 3600.0), assertion("codex:old", -1, 30 * 3600.0),
            assertion("claude-code:new", 100, 60)};
    monitor->setBlocking(true);
    scheduler.advance(30);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<Release>{{"claude-code:old", Reason::maxAgeBackstop},
                                                {"codex:old", Reason::maxAgeBackstop}}));
    const auto all = lines();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0],
              "Backstop-releasing assertion 'claude-code:old' — exceeds max-age cap (likely a "
              "leaked session with an unresolved PID and a missed end hook)");
    EXPECT_NE(all[1].find("'codex:old'"), std::string::npos);
    EXPECT_EQ(all[2], "Idle-releasing 2 assertions");
}

TEST_F(IdleMonitorTest, ASweepWithoutReleasesIsSilentButStillPrunesTheSamples) {
    process(100, 1);
    process(200, 1);
    held = {assertion("claude-code:a", 100, 60), assertion("codex:b", 200, 60)};
    monitor->setBlocking(true);
    scheduler.advance(30);
    EXPECT_EQ(monitor->evaluator().lastCpuTime().size(), 2u);
    held = {assertion("codex:b", 200, 90)};
    scheduler.advance(30);
    EXPECT_TRUE(batches.empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(monitor->evaluator().lastCpuTime().count(100), 0u);
    EXPECT_EQ(monitor->evaluator().lastCpuTime().count(200), 1u);

    monitor->resetEvaluator();
    EXPECT_TRUE(monitor->evaluator().lastCpuTime().empty());
    scheduler.advance(30);
    monitor->setBlocking(false);
    EXPECT_TRUE(monitor->evaluator().lastCpuTime().empty()) << "blocking off starts afresh";
}

TEST_F(IdleMonitorTest, AnAcquiredAgentsTreeIsSampledOnTheLoopUnlessTheSweepLeavesItsCpuAlone) {
    process(100, 1, 500);
    process(101, 100, 200);
    process(200, 1);
    monitor->setBlocking(true);
    monitor->noteAcquired(assertion("claude-code:a", 100, 0));
    monitor->noteAcquired(assertion("claude-code:bg-1a2b3c4d", 200, 0));  // a background shell's
    monitor->noteAcquired(Assertion::make("manual:1", "manual", std::nullopt, 200, "manual",
                                          clock.now(), 600.0, AssertionOrigin::manual, false));
    EXPECT_TRUE(monitor->evaluator().lastCpuTime().empty()) << "not while acquiring";
    scheduler.runDue();
    EXPECT_EQ(monitor->evaluator().lastCpuTime(),
              (std::unordered_map<std::int32_t, double>{{100, 7}}))
        << "the tree's CPU";
    EXPECT_EQ(monitor->evaluator().lastSampleAt().at(100), clock.now());
    EXPECT_TRUE(monitor->evaluator().lastActiveAt().empty()) << "an acquire is no work of its own";

    monitor->setEnabled(false);
    monitor->noteAcquired(assertion("codex:b", 200, 0));
    scheduler.runDue();
    EXPECT_FALSE(monitor->evaluator().lastCpuTime().contains(200)) << "idle release is off";

    monitor->setEnabled(true);
    monitor->noteAcquired(assertion("codex:c", 200, 0));
    monitor->setBlocking(false);
    scheduler.runDue();
    EXPECT_TRUE(monitor->evaluator().lastCpuTime().empty()) << "blocking stopped before the sample";
}

TEST_F(IdleMonitorTest, AnAgentWhoseGrandchildHoldsASleepLockIsBusy) {
    process(100, 1);  // idle agent
    process(101, 100);
    process(102, 101);  // holds an idle lock
    process(200, 1);    // idle agent without a lock
    locks->assertions = {{102, "idle", "block"}};
    monitor->setIdleThresholdSeconds(10);
    held = {assertion("claude-code:busy", 100, 60), assertion("codex:idle", 200, 60)};
    monitor->setBlocking(true);
    scheduler.advance(60);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<Release>{{"codex:idle", Reason::cpuIdle}}));
    EXPECT_EQ(locks->reads, 2) << "one read of the locks per sweep";
}

TEST_F(IdleMonitorTest, AnAgentWaitingForItsModelIsBusyAndOneQuietAndAnsweredIsNot) {
    monitor->setIdleThresholdSeconds(10);
    process(100, 1);  // its child's request has gone unanswered for 200 s
    process(101, 100);
    proc.addDescriptor(101, 0, "/dev/null");
    proc.addDescriptor(101, 21, "socket:[9001]");
    process(200, 1);  // answered 200 s ago, quiet since
    proc.addDescriptor(200, 21, "socket:[9002]");
    process(300, 1);  // an answer streaming in
    proc.addDescriptor(300, 21, "socket:[9003]");
    process(400, 1);  // no connection at all
    process(500, 1);  // holds a socket whose connection belongs to nobody listed
    proc.addDescriptor(500, 21, "socket:[9005]");
    process(600, 1);  // someone else's connection waits: not this agent's
    connections.listed = std::vector<TcpConnection>{{9001, true, 200000, 200400},
                                                    {9002, true, 200050, 200000},
                                                    {9003, true, 200000, 40},
                                                    {9006, true, 1000, 5000}};
    held = {assertion("claude-code:waiting", 100, 60), assertion("codex:answered", 200, 60),
            assertion("pi:streaming", 300, 60),        assertion("opencode:quiet", 400, 60),
            assertion("gemini-cli:unlisted", 500, 60), assertion("cursor:other", 600, 60)};
    monitor->setBlocking(true);
    scheduler.advance(30);  // the first sweep samples the CPU only
    EXPECT_EQ(connections.listings, 0);
    scheduler.advance(30);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<Release>{{"codex:answered", Reason::cpuIdle},
                                                {"opencode:quiet", Reason::cpuIdle},
                                                {"gemini-cli:unlisted", Reason::cpuIdle},
                                                {"cursor:other", Reason::cpuIdle}}));
    EXPECT_EQ(connections.listings, 1) << "one listing for the whole sweep";

    // The answer came: the agent is back at its prompt and goes after the threshold.
    held = {assertion("claude-code:waiting", 100, 90)};
    connections.listed = std::vector<TcpConnection>{{9001, true, 30050, 30000}};
    scheduler.advance(30);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (std::vector<Release>{{"claude-code:waiting", Reason::cpuIdle}}));
    EXPECT_EQ(connections.listings, 2);
}

// A connection as the kernel stamps it at a sweep's time: when data last went out on it and
// when it last came in (both in seconds on the sweep's clock; the connection was set up at 0).
TcpConnection stamped(std::uint64_t inode, double now, double sentAt, double receivedAt,
                      std::uint64_t peer = 0) {
    const auto msSince = [now](double at) { return static_cast<std::uint32_t>((now - at) * 1000); };
    return {.inode = inode,
            .established = true,
            .msSinceDataSent = msSince(sentAt),
            .msSinceDataReceived = msSince(receivedAt),
            .peerInode = peer};
}

TEST_F(IdleMonitorTest, AnAgentGoesOneThresholdAfterItsLastAnswerAndStaysWhileItsModelWorks) {
    monitor->setIdleThresholdSeconds(90);
    process(100, 1);  // got its answer at 40 s and went quiet
    proc.addDescriptor(100, 21, "socket:[9001]");
    process(200, 1);  // its request at 10 s is never answered
    proc.addDescriptor(200, 21, "socket:[9002]");
    process(300, 1);  // its answer comes in pieces every 20 s until 400 s
    proc.addDescriptor(300, 21, "socket:[9003]");
    held = {assertion("claude-code:answered", 100, 0), assertion("codex:waiting", 200, 0),
            assertion("pi:trickle", 300, 0)};
    const auto released = sweepUntil(900, [](double now) {
        return std::vector<TcpConnection>{
            stamped(9001, now, 10, now < 40 ? 0 : 40), stamped(9002, now, 10, 0),
            stamped(9003, now, 10, std::min(400.0, std::floor(now / 20) * 20))};
    });

    const double threshold = 90, period = IdleMonitor::sweepInterval;
    ASSERT_TRUE(released.contains("claude-code:answered"));
    EXPECT_GT(released.at("claude-code:answered"), 40 + threshold);
    EXPECT_LE(released.at("claude-code:answered"), 40 + threshold + period)
        << "the answer counts as work when it came, not for a threshold more";
    EXPECT_FALSE(released.contains("codex:waiting")) << "a request waiting 890 s keeps its agent";
    ASSERT_TRUE(released.contains("pi:trickle"));
    EXPECT_GT(released.at("pi:trickle"), 400 + threshold);
    EXPECT_LE(released.at("pi:trickle"), 400 + threshold + period);
}

TEST_F(IdleMonitorTest, AnAgentTalkingToItselfIsQuietButOneTalkingToAnotherProcessIsNot) {
    monitor->setIdleThresholdSeconds(90);
    const std::string codex = "/usr/lib/node_modules/@openai/codex/vendor/codex/codex";
    program(10, 1, "/bin/bash");
    // Codex's interface, its app server (the assertion's process) and a server of its own that
    // the interface started: every pair of them keeps talking on loopback.
    program(100, 10, codex);
    program(101, 100, codex, {"codex", "app-server"});
    program(102, 100, "/usr/bin/nodejs", {"node", "/opt/tools/server.js"});
    proc.addDescriptor(100, 21, "socket:[9001]");
    proc.addDescriptor(101, 21, "socket:[9002]");
    proc.addDescriptor(101, 22, "socket:[9003]");
    proc.addDescriptor(102, 21, "socket:[9004]");
    // Claude Code waiting for a model server on this machine, which is no part of it.
    program(200, 10, "/usr/bin/claude");
    proc.addDescriptor(200, 21, "socket:[9011]");
    program(300, 1, "/usr/local/bin/ollama");
    proc.addDescriptor(300, 21, "socket:[9012]");
    // Gemini CLI receiving from a socket of the user whose holder cannot be read.
    program(400, 10, "/usr/bin/gemini");
    proc.addDescriptor(400, 21, "socket:[9021]");
    // A second Codex app server talking to the shell that started its interface.
    program(50, 1, "/bin/bash");
    proc.addDescriptor(50, 21, "socket:[9032]");
    program(500, 50, codex);
    program(501, 500, codex, {"codex", "app-server"});
    proc.addDescriptor(501, 21, "socket:[9031]");
    held = {assertion("codex:itself", 101, 0), assertion("claude-code:local-model", 200, 0),
            assertion("gemini-cli:unknown-peer", 400, 0), assertion("codex:its-shell", 501, 0)};

    const auto released = sweepUntil(300, [](double now) {
        // Every few seconds one side asks and the other answers; the side that asked last waits.
        return std::vector<TcpConnection>{stamped(9001, now, now - 1, now - 2, 9002),
                                          stamped(9002, now, now - 2, now - 1, 9001),
                                          stamped(9003, now, now - 1, now - 3, 9004),
                                          stamped(9004, now, now - 3, now - 1, 9003),
                                          stamped(9011, now, now - 1, now - 60, 9012),
                                          stamped(9012, now, now - 60, now - 1, 9011),
                                          stamped(9021, now, now - 50, now - 1, 9022),
                                          stamped(9031, now, now - 1, now - 4, 9032),
                                          stamped(9032, now, now - 4, now - 1, 9031)};
    });
    EXPECT_EQ(released, (std::map<std::string, double>{{"codex:itself", 150}}));
}

TEST_F(IdleMonitorTest, AnAgentWhoseConnectionsCouldNotAllBeListedCountsAsBusy) {
    monitor->setIdleThresholdSeconds(10);
    process(200, 1);  // a socket the listing does not come to
    proc.addDescriptor(200, 3, "socket:[7]");
    process(300, 1);  // its one socket listed: answered long ago, quiet since
    proc.addDescriptor(300, 3, "socket:[8]");
    process(400, 1);  // no socket at all
    held = {assertion("codex:unseen", 200, 60), assertion("codex:seen", 300, 60),
            assertion("codex:socketless", 400, 60)};
    const std::string cut =
        "The connection check could not list every TCP connection (its "
        "listing was cut short or failed): agents whose sockets were not all "
        "seen count as busy";
    const std::string whole = "The connection check lists every TCP connection again";

    int told = 0;
    monitor->onUnseenChanged = [&] { ++told; };

    // Cut short, then failing: said once, and told once.
    connections.listed = std::vector<TcpConnection>{{8, true, 200050, 200000}};
    connections.complete = false;
    monitor->setBlocking(true);
    scheduler.advance(30);
    EXPECT_EQ(connections.listings, 0) << "nobody was asked about";
    EXPECT_EQ(monitor->connectionsUnseen(), IdleMonitor::Unseen::none);
    scheduler.advance(30);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<Release>{{"codex:seen", Reason::cpuIdle},
                                                {"codex:socketless", Reason::cpuIdle}}));
    EXPECT_EQ(monitor->connectionsUnseen(), IdleMonitor::Unseen::connectionsUnlisted);
    std::erase_if(held, [](const Assertion& a) { return a.key != "codex:unseen"; });
    connections.listed.reset();
    scheduler.advance(90);
    EXPECT_EQ(batches.size(), 1u) << "still busy";
    EXPECT_EQ(connections.listings, 4);
    const auto sofar = lines();
    EXPECT_EQ(std::count(sofar.begin(), sofar.end(), cut), 1);
    EXPECT_EQ(told, 1);

    // Whole again: the agent's socket is no TCP connection, and it goes.
    connections.listed = std::vector<TcpConnection>{};
    connections.complete = true;
    scheduler.advance(30);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (std::vector<Release>{{"codex:unseen", Reason::cpuIdle}}));
    const auto all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), cut), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), whole), 1);
    EXPECT_EQ(monitor->connectionsUnseen(), IdleMonitor::Unseen::none);
    EXPECT_EQ(told, 2);
}

// Holds on large trees (a manual hold on a browser, an IDE, a build, whose processes have lower
// ids) and an agent busy on its CPU do not use up what a sweep reads: only the trees of the
// agents the sweep judges, those quiet on the CPU, are read, and one whose request to its model
// waits keeps its lock.
TEST_F(IdleMonitorTest, HeldTreesLeaveTheWaitingAgentsTreeToBeRead) {
    monitor->setIdleThresholdSeconds(90);
    // A manual hold on process 10, whose tree is nine processes with full descriptor tables.
    process(10, 1);
    for (std::int32_t pid = 10; pid < 19; ++pid) {
        if (pid > 10)
            process(pid, 10);
        for (int fd = 0; fd < 4096; ++fd)
            proc.addDescriptor(pid, fd, "/dev/null");
    }
    // The agent, whose one connection has waited for its answer since the turn began.
    process(100, 1);
    proc.addDescriptor(100, 21, "socket:[9001]");
    held = {Assertion::make("manual:1", "manual", std::nullopt, 10, "manual", clock.now(),
                            std::nullopt, AssertionOrigin::manual, false),
            assertion("claude-code:waiting", 100, 0)};
    const auto released = sweepUntil(
        300, [](double now) { return std::vector<TcpConnection>{stamped(9001, now, 1, 0)}; });
    EXPECT_FALSE(released.contains("claude-code:waiting"))
        << "the agent whose request waits was released";
    EXPECT_EQ(monitor->connectionsUnseen(), IdleMonitor::Unseen::none);
    EXPECT_EQ(connections.asked, (std::unordered_set<std::uint64_t>{9001}));
}

// The look at the connections runs on the background work: the main loop is free meanwhile,
// a sweep falling due then is left out, and the sweep judges what is held when the look comes
// back (a key released meanwhile is not reported); a look that comes back after blocking stopped
// is dropped.
TEST_F(IdleMonitorTest, TheLookRunsAwayFromTheMainLoopAndTheSweepJudgesWhatIsHeldAfterIt) {
    monitor->setIdleThresholdSeconds(10);
    process(100, 1);
    proc.addDescriptor(100, 21, "socket:[9001]");
    process(200, 1);
    connections.listed = std::vector<TcpConnection>{{9001, true, 200050, 200000}};
    held = {assertion("codex:a", 100, 60), assertion("codex:b", 200, 60)};
    monitor->setSweepPeriod(10);
    monitor->setBlocking(true);
    scheduler.advance(10);  // the first samples
    work.held = true;
    scheduler.advance(10);
    EXPECT_EQ(work.manual.pending(), 1u) << "the look is out";
    EXPECT_TRUE(batches.empty());
    scheduler.advance(10);
    EXPECT_EQ(work.manual.pending(), 1u) << "no second look while one is out";
    held = {assertion("codex:b", 200, 60)};
    work.manual.runWith(scheduler);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<Release>{{"codex:b", Reason::cpuIdle}}))
        << "codex:a was released meanwhile";

    held = {assertion("codex:a", 100, 60)};
    scheduler.advance(10);
    scheduler.advance(10);
    ASSERT_EQ(work.manual.pending(), 1u);
    monitor->setBlocking(false);
    work.manual.runWith(scheduler);
    EXPECT_EQ(batches.size(), 1u) << "dropped: blocking stopped while it was out";
}

TEST_F(IdleMonitorTest, TheDescendantWalkFindsDeepHoldersAndEndsOnLoops) {
    const ProcessResolver::ChildMap tree = {{1, {2, 3}}, {2, {4}}, {4, {5}}, {5, {2}}, {3, {}}};
    struct Case {
        std::int32_t pid;
        std::set<std::int32_t> asserting;
        bool expected;
    };
    const Case cases[] = {
        {1, {}, false}, {1, {1}, true},  {1, {5}, true}, {2, {5}, true},  {2, {3}, false},
        {4, {2}, true}, {5, {6}, false}, {9, {9}, true}, {9, {1}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IdleMonitor::hasAssertingDescendant(c.pid, c.asserting, tree), c.expected)
            << c.pid;
}

TEST(PowerAssertionReaderTest, OnlyBlockingSleepOrIdleLocksOfRealProcessesCount) {
    FakePowerAssertions locks;
    locks.assertions = {
        {10, "sleep", "block"},
        {11, "sleep:idle", "block"},
        {12, "handle-lid-switch", "block"},
        {13, "sleep", "delay"},
        {0, "idle", "block"},
        {-4, "sleep", "block"},
        {14, "shutdown:idle", "block"},
        {15, "idler", "block"},
        {10, "idle", "block"},
    };
    EXPECT_EQ(PowerAssertionReader::sleepAssertionHolders(locks.assertions),
              (std::set<std::int32_t>{10, 11, 14}));
    std::vector<std::set<std::int32_t>> answers;
    const PowerAssertionReader reader(locks);
    reader.pidsHoldingSleepAssertions(
        [&](std::set<std::int32_t> pids) { answers.push_back(pids); });
    locks.assertions.clear();
    reader.pidsHoldingSleepAssertions(
        [&](std::set<std::int32_t> pids) { answers.push_back(pids); });
    EXPECT_EQ(answers, (std::vector<std::set<std::int32_t>>{{10, 11, 14}, {}}));
}

TEST_F(IdleMonitorTest, ASweepWaitsForItsAssertionsAndAnAnswerAfterTheMonitorWentIsDropped) {
    process(100, 1);
    held = {assertion("claude-code:gone", 300, 60)};  // its process is not alive
    deferred = true;
    monitor->setBlocking(true);
    scheduler.advance(30);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(batches.empty());
    auto done = std::move(pending);
    scheduler.advance(30);  // the next firing does not wait for the first sweep
    EXPECT_EQ(sourceCalls, 2);
    done(held);
    scheduler.runDue();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<Release>{{"claude-code:gone", Reason::deadProcess}}));

    auto late = std::move(pending);
    monitor.reset();
    late(held);
    EXPECT_EQ(batches.size(), 1u);
}

TEST_F(IdleMonitorTest, ASweepWaitsForTheSleepLocksWithoutHoldingTheMainLoop) {
    process(100, 1);    // idle agent whose child holds a sleep lock
    process(101, 100);  //
    process(200, 1);    // idle agent without one
    locks->assertions = {{101, "sleep", "block"}};
    locks->deferred = true;
    monitor->setIdleThresholdSeconds(10);
    held = {assertion("claude-code:busy", 100, 60), assertion("codex:idle", 200, 60)};
    monitor->setBlocking(true);
    scheduler.advance(30);
    ASSERT_EQ(locks->answer(), 1u);  // the first sweep samples the CPU
    scheduler.runDue();

    scheduler.advance(30);  // the second asks for the locks and goes on when they come
    bool loopFree = false;
    scheduler.post([&] { loopFree = true; });
    scheduler.runDue();
    EXPECT_TRUE(loopFree) << "the main loop serves other work while the locks are listed";
    EXPECT_TRUE(batches.empty());
    ASSERT_EQ(locks->answer(), 1u);
    EXPECT_TRUE(batches.empty()) << "the lister's answer is taken up on the main loop";
    scheduler.runDue();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<Release>{{"codex:idle", Reason::cpuIdle}}));

    scheduler.advance(30);  // an answer after the monitor went is dropped
    auto waiting = locks->takeWaiting();
    ASSERT_EQ(waiting.size(), 1u);
    monitor.reset();
    waiting[0]({});
    scheduler.runDue();
    EXPECT_EQ(batches.size(), 1u);
}

TEST_F(IdleMonitorTest, ASweepJudgesTheAssertionsHeldWhenTheSleepLocksHaveCome) {
    process(100, 1);
    held = {assertion("claude-code:timed", 100, 60, clock.now() - 1)};  // expired
    locks->deferred = true;
    monitor->setBlocking(true);
    scheduler.advance(30);
    // While the locks are listed the hold is placed again with a later expiry.
    held = {assertion("claude-code:timed", 100, 0, clock.now() + 600)};
    ASSERT_EQ(locks->answer(), 1u);
    scheduler.runDue();
    EXPECT_TRUE(batches.empty());

    // And one that went away meanwhile is judged as gone from the registry, not as dead.
    scheduler.advance(30);
    held = {};
    alive.erase(100);
    ASSERT_EQ(locks->answer(), 1u);
    scheduler.runDue();
    EXPECT_TRUE(batches.empty());
}

TEST_F(IdleMonitorTest, ASweepWhoseSleepLocksDoNotComeGoesOnWithoutThemAndAsksNoMoreMeanwhile) {
    held = {assertion("claude-code:gone", 300, 60)};  // its process is not alive
    locks->deferred = true;                           // a system bus that does not answer
    monitor->setBlocking(true);
    scheduler.advance(30);
    EXPECT_EQ(locks->reads, 1);
    scheduler.advance(IdleMonitor::sleepLockWait - 0.1);
    EXPECT_EQ(sourceCalls, 0) << "the sweep waits a little for the locks";
    scheduler.advance(0.1);
    ASSERT_EQ(batches.size(), 1u) << "and then goes on without them";
    EXPECT_EQ(batches[0], (std::vector<Release>{{"claude-code:gone", Reason::deadProcess}}));

    held.push_back(assertion("codex:gone", 301, 60));
    scheduler.advance(30);
    EXPECT_EQ(locks->reads, 1) << "no second question while the first is unanswered";
    ASSERT_EQ(batches.size(), 2u) << "the sweep does not wait for it at all";

    ASSERT_EQ(locks->answer(), 1u);  // the late answer makes no sweep of its own
    scheduler.runDue();
    EXPECT_EQ(sourceCalls, 2);
    scheduler.advance(28);  // the next sweep, at 90 s
    EXPECT_EQ(locks->reads, 2) << "asked again once answered";

    monitor->setBlocking(false);  // nothing waits for the answer any more
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    ASSERT_EQ(locks->answer(), 1u);
    scheduler.runDue();
    EXPECT_EQ(sourceCalls, 2);
}

TEST_F(IdleMonitorTest, WithoutASourceTheSweepDoesNothing) {
    monitor->assertionSource = nullptr;
    locks->assertions = {{5, "idle", "block"}};
    monitor->setBlocking(true);
    scheduler.advance(90);
    EXPECT_EQ(locks->reads, 0);
    EXPECT_TRUE(batches.empty());
}

}  // namespace
}  // namespace velantrix
