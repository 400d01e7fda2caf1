#include "shared/policy/IdleReleaseEvaluator.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/testing/ManualClock.hpp"
#include "shared/policy/ReleaseCause.hpp"

namespace velantrix {
namespace {

using Release = IdleReleaseEvaluator::Release;
using Reason = Release::Reason;
using Config = IdleReleaseEvaluator::Config;
using Releases = std::vector<Release>;

constexpr double kStart = 800000000;

Assertion agent(const std::string& key, std::int32_t pid, double acquiredAt,
                std::optional<double> ttl = std::nullopt,
                AssertionOrigin origin = AssertionOrigin::hook) {
    return Assertion::make(key, "claude-code", std::nullopt, pid, "claude", acquiredAt, ttl, origin,
                           false);
}

// A scripted machine: CPU totals per process (absent: unreadable), dead and busy processes, a
// fake clock, and a record of what the evaluator asked.
struct Sweeps {
    testing::ManualClock clock{kStart};
    std::map<std::int32_t, double> cpu;
    std::set<std::int32_t> dead;
    std::set<std::int32_t> busy;
    std::map<std::int32_t, double> workSeenAt;
    std::vector<std::int32_t> aliveAsked, cpuAsked, busyAsked, workAsked;
    IdleReleaseEvaluator evaluator;
    Config config;

    Releases sweep(const std::vector<Assertion>& assertions) {
        return evaluator.evaluate(
            assertions, clock.now(), config,
            [&](std::int32_t pid) {
                aliveAsked.push_back(pid);
                return !dead.contains(pid);
            },
            [&](std::int32_t pid) -> std::optional<double> {
                cpuAsked.push_back(pid);
                if (const auto it = cpu.find(pid); it != cpu.end())
                    return it->second;
                return std::nullopt;
            },
            [&](std::int32_t pid) {
                busyAsked.push_back(pid);
                return busy.contains(pid);
            },
            [&](std::int32_t pid) -> std::optional<double> {
                workAsked.push_back(pid);
                if (const auto it = workSeenAt.find(pid); it != workSeenAt.end())
                    return it->second;
                return std::nullopt;
            });
    }
};

// One sweep of a script: seconds after the start, the CPU total of pid 42, and the releases.
struct Tick {
    double at;
    double cpu;
    Releases expected;
};

void runScript(Sweeps& s, const std::vector<Assertion>& assertions,
               const std::vector<Tick>& ticks) {
    for (const auto& tick : ticks) {
        SCOPED_TRACE(::testing::Message() << "sweep at +" << tick.at << " s");
        s.clock.set(kStart + tick.at);
        s.cpu[42] = tick.cpu;
        EXPECT_EQ(s.sweep(assertions), tick.expected);
    }
}

TEST(IdleReleaseEvaluator, QuietAgentGoesAtTheFirstSweepPastTheThreshold) {
    Sweeps s;
    const auto a = agent("claude-code:s1", 42, kStart);
    runScript(s, {a},
              {
                  {30, 5.0, {}},  // first sample only, which counts as active
                  {60, 5.0, {}},
                  {90, 5.0, {}},
                  {120, 5.0, {}},  // exactly 90 s since the first sample is not more than 90
                  {150, 5.0, {{"claude-code:s1", Reason::cpuIdle}}},
                  {180, 5.0, {{"claude-code:s1", Reason::cpuIdle}}},
              });
}

TEST(IdleReleaseEvaluator, ASampleAtTheAcquireLetsTheFirstSweepJudgeTheWorkSinceIt) {
    const double rate = IdleReleaseEvaluator::defaultCPURateThreshold;
    const auto a = agent("a", 42, kStart);
    Sweeps quiet;  // quiet since the acquire: it goes one threshold after it, not a sweep later
    quiet.evaluator.sampleAtAcquire(42, 5.0, kStart, rate);
    runScript(quiet, {a}, {{30, 5.0, {}}, {90, 5.0, {}}, {120, 5.0, {{"a", Reason::cpuIdle}}}});

    Sweeps working;  // at work before the first sweep: work at that sweep
    working.evaluator.sampleAtAcquire(42, 5.0, kStart, rate);
    runScript(working, {a}, {{30, 6.0, {}}, {120, 6.0, {}}, {121, 6.0, {{"a", Reason::cpuIdle}}}});

    // A second assertion of the process: the sample it replaces counts as work at that acquire
    // when the rate since it reaches the threshold, for the first assertion too.
    const auto b = agent("b", 42, kStart + 50);
    Sweeps second;
    runScript(second, {a}, {{30, 0, {}}});
    second.evaluator.sampleAtAcquire(42, 3.0, kStart + 50, rate);  // 3 CPU s in 20 s
    runScript(second, {a, b},
              {{60, 3.0, {}},
               {140, 3.0, {}},
               {141, 3.0, {{"a", Reason::cpuIdle}, {"b", Reason::cpuIdle}}}});
    Sweeps slow;  // below the rate: the first assertion's last work stays where it was
    runScript(slow, {a}, {{30, 0, {}}});
    slow.evaluator.sampleAtAcquire(42, 0.1, kStart + 50, rate);
    runScript(slow, {a, b}, {{60, 0.1, {}}, {121, 0.1, {{"a", Reason::cpuIdle}}}});
}

TEST(IdleReleaseEvaluator, ActivityAndRefreshesPostponeTheRelease) {
    Sweeps s;
    // Sweeps every 25 s; 0.75 CPU s in 25 s is exactly the 0.03 threshold and counts as active.
    runScript(s, {agent("k", 42, kStart)},
              {
                  {25, 1.0, {}},
                  {50, 1.75, {}},  // rate 0.03: active at +50
                  {75, 1.75, {}},
                  {100, 2.4, {}},                        // rate 0.026: inactive
                  {125, 2.4, {}},                        // 75 s since +50
                  {150, 2.4, {{"k", Reason::cpuIdle}}},  // 100 s since +50
              });
    EXPECT_EQ(s.busyAsked.size(), 4u);  // at +75, +100, +125 and +150

    Sweeps r;  // the same quiet agent, refreshed at +80
    auto refreshed = agent("k", 42, kStart);
    refreshed.lastActivityAt = kStart + 80;
    runScript(r, {refreshed},
              {
                  {30, 1, {}},
                  {60, 1, {}},
                  {120, 1, {}},
                  {170, 1, {}},  // 90 s since the refresh
                  {171, 1, {{"k", Reason::cpuIdle}}},
              });
}

TEST(IdleReleaseEvaluator, BusyProcessStaysAndIsAskedOnlyBelowTheRate) {
    Sweeps s;
    s.busy = {42};
    runScript(s, {agent("k", 42, kStart)}, {{30, 0, {}}, {60, 0, {}}, {200, 0, {}}, {400, 0, {}}});
    EXPECT_EQ(s.busyAsked, (std::vector<std::int32_t>{42, 42, 42}));

    Sweeps t;  // a high rate never asks
    runScript(t, {agent("k", 42, kStart)}, {{30, 0, {}}, {60, 10, {}}, {90, 20, {}}});
    EXPECT_TRUE(t.busyAsked.empty());
}

TEST(IdleReleaseEvaluator, WorkSeenEarlierCountsFromWhenItWasSeenAndNeverMovesBack) {
    Sweeps s;
    const auto a = agent("k", 42, kStart);
    s.workSeenAt[42] = kStart + 50;
    runScript(s, {a}, {{30, 0, {}}, {60, 0, {}}});
    s.workSeenAt[42] = kStart + 20;  // older than what was seen: moves nothing back
    runScript(s, {a}, {{140, 0, {}}, {141, 0, {{"k", Reason::cpuIdle}}}});
    EXPECT_EQ(s.workAsked, (std::vector<std::int32_t>{42, 42, 42}));

    Sweeps busy;  // busy now or above the rate: not asked
    busy.workSeenAt[42] = kStart;
    runScript(busy, {a}, {{30, 0, {}}, {60, 10, {}}});
    busy.busy = {42};
    runScript(busy, {a}, {{90, 10, {}}});
    EXPECT_TRUE(busy.workAsked.empty());
}

TEST(IdleReleaseEvaluator, AgeBackstopComesFirstAndAlone) {
    Sweeps s;
    s.busy = {42};
    s.cpu[42] = 0;
    const double day = 24 * 3600;
    const auto exactly = agent("day", 42, kStart - day, 3 * day);
    const auto over = agent("over", 42, kStart - day - 1, 3 * day);
    EXPECT_EQ(s.sweep({exactly, over}), (Releases{{"over", Reason::maxAgeBackstop}}));
    EXPECT_EQ(s.aliveAsked, (std::vector<std::int32_t>{42}));  // only for the survivor

    s.config.maxAssertionAgeHours = 0;
    EXPECT_TRUE(s.sweep({agent("old", 42, kStart - 100 * day)}).empty());
    s.config.maxAssertionAgeHours = -1;
    EXPECT_TRUE(s.sweep({agent("old", 42, kStart - 100 * day)}).empty());
}

TEST(IdleReleaseEvaluator, DeadProcessesAndTheProcesslessCases) {
    Sweeps s;
    s.dead = {7, 0, -1};
    const Releases got = s.sweep({
        agent("dead", 7, kStart - 10),
        agent("none", 0, kStart - 10000),
        agent("minus", -1, kStart - 10000, 5000),  // expired 5000 s ago
        agent("unreadable", 9, kStart - 10000),
    });
    EXPECT_EQ(got, (Releases{{"dead", Reason::deadProcess}, {"minus", Reason::ttlExpired}}));
    EXPECT_EQ(s.aliveAsked, (std::vector<std::int32_t>{7, 9}));
    EXPECT_EQ(s.cpuAsked, (std::vector<std::int32_t>{9}));
}

TEST(IdleReleaseEvaluator, ManualAndBackgroundHoldsAreNeverIdle) {
    Sweeps s;
    s.config.idleThresholdSeconds = 30;
    const std::vector<Assertion> assertions{
        agent("hold:1a2b3c4d", 42, kStart, std::nullopt, AssertionOrigin::manual),
        agent("claude-code:bg-1a2b3c4d", 42, kStart),
        agent("bg-1a2b3c4d", 43, kStart),
    };
    s.cpu[43] = 0;
    runScript(s, assertions, {{30, 0, {}}, {90, 0, {{"bg-1a2b3c4d", Reason::cpuIdle}}}});
    EXPECT_EQ(s.cpuAsked, (std::vector<std::int32_t>{43, 43}));
}

TEST(IdleReleaseEvaluator, IdleAndExpiredGivesBothInOrder) {
    Sweeps s;
    const std::vector<Assertion> assertions{agent("a", 42, kStart, 100), agent("b", 43, kStart)};
    s.dead = {43};
    runScript(s, assertions,
              {
                  {30, 0, {{"b", Reason::deadProcess}}},
                  {101, 0, {{"a", Reason::ttlExpired}, {"b", Reason::deadProcess}}},
                  {200,
                   0,
                   {{"a", Reason::cpuIdle}, {"a", Reason::ttlExpired}, {"b", Reason::deadProcess}}},
              });
}

TEST(IdleReleaseEvaluator, DisabledStillReleasesExpiredAndDead) {
    Sweeps s;
    s.config.enabled = false;
    s.dead = {7};
    const std::vector<Assertion> assertions{agent("quiet", 42, kStart - 5000),
                                            agent("expired", 42, kStart - 5000, 10),
                                            agent("dead", 7, kStart)};
    runScript(s, assertions,
              {{30, 0, {{"expired", Reason::ttlExpired}, {"dead", Reason::deadProcess}}},
               {500, 0, {{"expired", Reason::ttlExpired}, {"dead", Reason::deadProcess}}}});
    EXPECT_TRUE(s.cpuAsked.empty());
    EXPECT_TRUE(s.evaluator.lastSampleAt().empty());
}

TEST(IdleReleaseEvaluator, SamplesOfAnEarlierHolderOfThePidAreDropped) {
    Sweeps s;
    runScript(s, {agent("old", 42, kStart)}, {{30, 100, {}}, {60, 100, {}}});
    // The pid now belongs to a new agent acquired at +70 whose tree has used less CPU.
    const auto fresh = agent("new", 42, kStart + 70);
    runScript(s, {fresh}, {{90, 3, {}}});  // a first sample again, not a negative rate
    EXPECT_DOUBLE_EQ(s.evaluator.lastActiveAt().at(42), kStart + 90);
    runScript(s, {fresh}, {{120, 3, {}}, {180, 3, {}}, {181, 3, {{"new", Reason::cpuIdle}}}});
}

TEST(IdleReleaseEvaluator, SecondAssertionOfAProcessSeesAZeroInterval) {
    Sweeps s;
    const std::vector<Assertion> two{agent("a", 42, kStart), agent("b", 42, kStart)};
    runScript(s, two,
              {
                  {30, 0, {}},
                  {60, 30, {}},  // "a" sees a high rate; "b" a zero interval, judged on a
                                 // last active time refreshed just now
                  {200, 30, {{"a", Reason::cpuIdle}, {"b", Reason::cpuIdle}}},
              });
    EXPECT_EQ(s.busyAsked, (std::vector<std::int32_t>{42, 42, 42, 42}));
}

TEST(IdleReleaseEvaluator, PruneKeepsOnlyTheGivenProcesses) {
    Sweeps s;
    s.cpu = {{1, 0}, {2, 0}, {3, 0}};
    s.sweep({agent("a", 1, kStart), agent("b", 2, kStart), agent("c", 3, kStart)});
    s.evaluator.prune({2, 99});
    for (const auto* map :
         {&s.evaluator.lastCpuTime(), &s.evaluator.lastSampleAt(), &s.evaluator.lastActiveAt()}) {
        ASSERT_EQ(map->size(), 1u);
        EXPECT_TRUE(map->contains(2));
    }
    s.evaluator.prune({});
    EXPECT_TRUE(s.evaluator.lastCpuTime().empty());
    EXPECT_TRUE(s.evaluator.lastSampleAt().empty());
    EXPECT_TRUE(s.evaluator.lastActiveAt().empty());
}

TEST(IdleReleaseEvaluator, AfterAPruneTheSleepIsNotCountedAsIdle) {
    Sweeps s;
    runScript(s, {agent("k", 42, kStart)}, {{30, 1, {}}, {60, 2, {}}});
    s.evaluator.prune({});  // woke from a sleep of an hour
    runScript(s, {agent("k", 42, kStart)},
              {{3660, 2, {}}, {3690, 2, {}}, {3751, 2, {{"k", Reason::cpuIdle}}}});
}

TEST(IdleReleaseEvaluator, ReasonRawValuesAndReleaseCause) {
    for (const auto reason :
         {Reason::maxAgeBackstop, Reason::deadProcess, Reason::cpuIdle, Reason::ttlExpired})
        EXPECT_EQ(idleReleaseReasonFromRawValue(rawValue(reason)), reason);
    EXPECT_FALSE(idleReleaseReasonFromRawValue("CpuIdle").has_value());

    const struct {
        std::vector<Reason> reasons;
        ReleaseCause expected;
    } cases[] = {
        {{Reason::maxAgeBackstop}, ReleaseCause::holdExpired},
        {{Reason::ttlExpired, Reason::cpuIdle}, ReleaseCause::workComplete},
        {{}, ReleaseCause::workComplete},
        {{Reason::ttlExpired, Reason::maxAgeBackstop}, ReleaseCause::holdExpired},
        {{Reason::ttlExpired, Reason::deadProcess}, ReleaseCause::workComplete},
    };
    for (const auto& c : cases)
        EXPECT_EQ(releaseCauseFromIdleReasons(c.reasons), c.expected);
}

}  // namespace
}  // namespace velantrix
