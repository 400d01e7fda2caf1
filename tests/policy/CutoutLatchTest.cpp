/*
 * Drives CutoutLatch through scripted sequences of trips and rechecks. After each step it checks
 * which causes cleared, which stay active and when the thermal cool-down started. It also checks
 * the latch's blocked messages and raw cause names, and the trip and sleep rules of the cutout
 * evaluators. Every recheck uses a 20 % low-battery threshold and an 80 °C thermal threshold, so
 * thermal clears after 600 s at or below 75 °C and low battery clears at 25 % or on mains.
 */
#include "shared/policy/CutoutLatch.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "shared/policy/CutoutEvaluators.hpp"

namespace velantrix {
namespace {

using Cause = CutoutLatch::Cause;
using Causes = std::set<Cause>;
// A NaN reading must behave like no reading: it never trips and it restarts a thermal cool-down.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One step of a latch sequence: either a trip, or a recheck with readings at a time.
struct Step {
    // When set, the step trips this cause and the reading fields are ignored; cleared must then
    // stay empty, because run reports nothing cleared for a trip.
    std::optional<Cause> trip{};
    double at = 0;
    std::optional<double> celsius{};
    std::optional<std::int64_t> percent{};
    std::optional<bool> onBattery{};
    bool lidClosed = true;
    Causes cleared{};
    Causes active{};
    // Expected start of the running thermal cool-down after the step, empty when none is running.
    std::optional<double> coolSince{};
};

// The active set given here is the expected state after the trip, not the causes to add.
Step trip(Cause cause, Causes active, std::optional<double> coolSince = std::nullopt) {
    return {.trip = cause, .active = active, .coolSince = coolSince};
}
Step hot(double at, std::optional<double> celsius, Causes cleared, Causes active,
         std::optional<double> coolSince, bool lidClosed = true) {
    return {.at = at,
            .celsius = celsius,
            .lidClosed = lidClosed,
            .cleared = cleared,
            .active = active,
            .coolSince = coolSince};
}
Step battery(std::optional<std::int64_t> percent, std::optional<bool> onBattery, Causes cleared,
             Causes active, bool lidClosed = true) {
    return {.percent = percent,
            .onBattery = onBattery,
            .lidClosed = lidClosed,
            .cleared = cleared,
            .active = active};
}

// Starts from a fresh latch on each call, so scripts never share state; every step also checks
// that isLatched agrees with a non-empty active set.
void run(const std::vector<Step>& steps) {
    CutoutLatch latch;
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << index++);
        Causes cleared;
        if (step.trip) {
            latch.trip(*step.trip);
        } else {
            cleared = latch.clearRecovered(step.celsius, step.percent, step.onBattery, 20,
                                           step.lidClosed, step.at, 80.0);
        }
        EXPECT_EQ(cleared, step.cleared);
        EXPECT_EQ(latch.active, step.active);
        EXPECT_EQ(latch.thermalCoolSince, step.coolSince);
        EXPECT_EQ(latch.isLatched(), !step.active.empty());
    }
}

const Causes none{};
const Causes thermal{Cause::thermal};
const Causes low{Cause::lowBattery};
const Causes both{Cause::thermal, Cause::lowBattery};

TEST(CutoutLatch, ThermalCoolDownNeedsTenMinutesAtFiveBelowTheThreshold) {
    // The cool-down starts at +10 when 75 °C is first reached and keeps that start through colder
    // readings. It clears at +610, exactly 600 s later, while 599 s is not enough.
    run({
        trip(Cause::thermal, thermal),
        hot(0, 76, none, thermal, std::nullopt),  // not cool enough
        hot(10, 75, none, thermal, 10),           // the cool-down starts
        hot(100, 60, none, thermal, 10),          // keeps its start
        hot(609, 75, none, thermal, 10),          // 599 s
        hot(610, 75, thermal, none, std::nullopt),
    });
}

// A warm, missing or NaN reading empties the cool-down start, and the next cool reading starts it
// again. A second thermal trip also empties it, so the cause clears only at +2140, 600 s after the
// restart at +1540.
TEST(CutoutLatch, ThermalCoolDownRestartsAfterAWarmOrMissingReading) {
    run({
        trip(Cause::thermal, thermal),
        hot(0, 70, none, thermal, 0),
        hot(300, 76, none, thermal, std::nullopt),  // one warm reading
        hot(330, 70, none, thermal, 330),
        hot(900, 70, none, thermal, 330),
        hot(910, std::nullopt, none, thermal, std::nullopt),  // no reading
        hot(920, 70, none, thermal, 920),
        hot(930, kNaN, none, thermal, std::nullopt),  // not a number
        hot(940, 70, none, thermal, 940),
        trip(Cause::thermal, thermal),  // a second trip during the cool-down
        hot(1540, 70, none, thermal, 1540),
        hot(2140, 70, thermal, none, std::nullopt),
    });
}

TEST(CutoutLatch, WithoutReadingsTheThermalCauseNeverClearsWhileClosed) {
    // Unknown readings every 10 minutes for two hours never start a cool-down, so the cause stays
    // latched.
    std::vector<Step> steps{trip(Cause::thermal, thermal)};
    for (double t = 0; t <= 7200; t += 600)
        steps.push_back(hot(t, std::nullopt, none, thermal, std::nullopt));
    run(steps);
}

// An open lid clears both causes at once, even at 99 °C and 3 % on battery.
TEST(CutoutLatch, OpeningTheLidClearsBothWhateverTheReadings) {
    run({
        trip(Cause::thermal, thermal),
        trip(Cause::lowBattery, both),
        {.at = 5,
         .celsius = 99,
         .percent = 3,
         .onBattery = true,
         .lidClosed = false,
         .cleared = both,
         .active = none},
        // Nothing latched: nothing changes and nothing is reported.
        {.at = 6,
         .celsius = 20,
         .percent = 100,
         .onBattery = false,
         .lidClosed = false,
         .cleared = none,
         .active = none},
    });
}

// 24 % stays latched and 25 % clears, and on mains any charge clears. An unknown power source
// counts as battery and an unknown charge never clears, but 30 % with an unknown source does.
TEST(CutoutLatch, LowBatteryClearsAtThresholdPlusFiveOrOnMains) {
    run({
        trip(Cause::lowBattery, low),
        battery(24, true, none, low),
        battery(25, true, low, none),
        trip(Cause::lowBattery, low),
        battery(3, false, low, none),  // mains power, any charge
        trip(Cause::lowBattery, low),
        battery(std::nullopt, std::nullopt, none, low),  // unknown: still on battery
        battery(10, std::nullopt, none, low),
        battery(std::nullopt, true, none, low),
        battery(30, std::nullopt, low, none),
    });
}

// Each cause is judged on its own readings. At +0 the 50 % charge clears low battery while 70 °C
// only starts the cool-down; at +600 thermal clears while 10 % on battery keeps low battery
// latched.
TEST(CutoutLatch, CausesClearIndependently) {
    run({
        trip(Cause::lowBattery, low),
        trip(Cause::thermal, both),
        {.at = 0,
         .celsius = 70,
         .percent = 50,
         .onBattery = true,
         .cleared = low,
         .active = thermal,
         .coolSince = 0},
        trip(Cause::lowBattery, both, 0),  // a battery trip leaves the cool-down running
        {.at = 600,
         .celsius = 70,
         .percent = 10,
         .onBattery = true,
         .cleared = thermal,
         .active = low},
    });
}

TEST(CutoutLatch, BlockedMessages) {
    // No cause gives no message, one cause gives its own text and two causes give a combined text;
    // erasing thermal from active switches back to the low-battery text.
    CutoutLatch latch;
    EXPECT_FALSE(latch.blockedMessage().has_value());
    latch.trip(Cause::thermal);
    EXPECT_EQ(
        latch.blockedMessage(),
        "The thermal cutout fired \u2014 acquires are paused until the computer cools down or "
        "the lid opens.");
    latch.trip(Cause::lowBattery);
    EXPECT_EQ(latch.blockedMessage(),
              "Safety cutouts are active (overheating and low battery) \u2014 acquires are paused "
              "until conditions recover or the lid opens.");
    latch.active.erase(Cause::thermal);
    EXPECT_EQ(latch.blockedMessage(),
              "The low-battery cutout fired \u2014 acquires are paused until charging resumes or "
              "the lid opens.");
}

// Raw names are matched exactly, so a different letter case is rejected.
TEST(CutoutLatch, CauseRawValues) {
    EXPECT_EQ(rawValue(Cause::thermal), "thermal");
    EXPECT_EQ(rawValue(Cause::lowBattery), "lowBattery");
    EXPECT_EQ(cutoutCauseFromRawValue("lowBattery"), Cause::lowBattery);
    EXPECT_FALSE(cutoutCauseFromRawValue("Thermal").has_value());
}

// The thermal cutout trips at or above the 80 °C threshold only when enabled, with the lid closed
// and while blocking; a NaN reading or a NaN threshold never trips.
TEST(CutoutEvaluators, ThermalTrip) {
    const struct {
        bool enabled, lidClosed, blocking;
        double celsius;
        bool expected;
    } cases[] = {
        {true, true, true, 80.0, true},  {true, true, true, 79.99, false},
        {true, true, true, 104, true},   {false, true, true, 104, false},
        {true, false, true, 104, false}, {true, true, false, 104, false},
        {true, true, true, kNaN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.enabled << c.lidClosed << c.blocking << " " << c.celsius);
        EXPECT_EQ(
            ThermalCutoutEvaluator::shouldTrip(c.enabled, c.lidClosed, c.blocking, c.celsius, 80.0),
            c.expected);
    }
    EXPECT_FALSE(ThermalCutoutEvaluator::shouldTrip(true, true, true, 90, kNaN));
}

// Low battery trips at or below 20 % and needs all four of enabled, on battery, lid closed and
// blocking.
TEST(CutoutEvaluators, LowBatteryTrip) {
    const struct {
        std::int64_t percent;
        bool enabled, onBattery, lidClosed, blocking;
        bool expected;
    } cases[] = {
        {20, true, true, true, true, true},  {21, true, true, true, true, false},
        {0, true, true, true, true, true},   {5, false, true, true, true, false},
        {5, true, false, true, true, false}, {5, true, true, false, true, false},
        {5, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.percent << " " << c.enabled << c.onBattery << c.lidClosed << c.blocking);
        EXPECT_EQ(LowBatteryCutoutEvaluator::shouldTrip(c.percent, 20, c.enabled, c.onBattery,
                                                        c.lidClosed, c.blocking),
                  c.expected);
    }
}

// Over every combination of release cause, lid and applied flag, a sleep is requested only for a
// safety cutout with the lid closed and the cutout applied.
TEST(CutoutEvaluators, SleepAfterACutoutOnlyWhenClosedAndApplied) {
    for (const auto cause : allReleaseCauses) {
        for (const bool closed : {false, true}) {
            for (const bool applied : {false, true}) {
                SCOPED_TRACE(::testing::Message() << rawValue(cause) << closed << applied);
                EXPECT_EQ(CutoutSleepDecider::shouldRequestSleep(cause, closed, applied),
                          cause == ReleaseCause::safetyCutout && closed && applied);
            }
        }
    }
}

}  // namespace
}  // namespace velantrix
