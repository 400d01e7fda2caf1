/*
 * Tests BatteryMonitor against a fake power-supply list, a manual clock and scheduler, and
 * background work that runs only when a test runs it, so each read and each reading handed back to
 * the main loop happens at a point the test picks. The fixture's build wires the monitor's
 * callbacks so every reading is recorded and every cutout counted. settle and advance then run the
 * queued reads and deliver their results. The static helpers percentage and batteryReading are
 * checked against tables of cases. The other tests check when reads start, how many may be out at
 * once, what gets logged, and that the cutout fires only at or below 20 % on battery with the lid
 * closed while blocking.
 */
#include "VelantrixDaemon/monitors/BatteryMonitor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakePowerSupplies.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "platform/testing/ManualScheduler.hpp"

namespace velantrix {
namespace {

using testing::FakePowerSupplies;

class BatteryMonitorTest : public ::testing::Test {
  protected:
    // Must run before supplies or monitor is used. The monitor takes ownership of the fake, and
    // supplies stays valid only while that monitor lives, which is why a later test nulls it after
    // resetting the monitor.
    void build() {
        auto fake = std::make_unique<FakePowerSupplies>();
        supplies = fake.get();
        monitor = std::make_unique<BatteryMonitor>(std::move(fake), scheduler, work);
        // Keeps every reading in the order it was delivered, so tests can check both the last
        // value and how many were reported.
        monitor->onReading = [this](std::int64_t percent, bool onBattery) {
            readings.emplace_back(percent, onBattery);
        };
        monitor->onCutout = [this] { ++cutouts; };
    }

    // Runs the reads asked for and hands their readings to the main loop.
    void settle() { work.runWith(scheduler); }
    // Like settle, but the scheduler's clock also moves on by that many seconds, so polls that
    // fall due within that span come round and their reads run.
    void advance(double seconds) { work.runWith(scheduler, seconds); }

    // Only error-level lines tagged BatteryMonitor. Tests compare the whole vector, so any
    // unexpected error line fails them.
    std::vector<std::string> errors() {
        return logs.sink().messages("BatteryMonitor", LogLevel::error);
    }

    testing::ScopedLogCapture logs;
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    testing::ManualBackgroundWork work;
    FakePowerSupplies* supplies = nullptr;
    std::unique_ptr<BatteryMonitor> monitor;
    std::vector<std::pair<std::int64_t, bool>> readings;
    int cutouts = 0;
};

// Worked cases: 41 of 200 is 20.5 %, which rounds up to 21; 199 of 200 is 99.5 %, which rounds to
// 100. A current above max gives 105 rather than being clamped. A max of zero or below has no
// percentage. max64 of max64 must still come out as 100, while max64 of 1, or its negative, gives
// a percentage that does not fit and is refused.
TEST(BatteryPercentage, RoundsHalvesAwayFromZeroAndRefusesWhatDoesNotFit) {
    constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t current, max;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {41, 200, 21},
        {40, 200, 20},
        {1, 200, 1},
        {199, 200, 100},
        {0, 100, 0},
        {105, 100, 105},
        {5, 0, std::nullopt},
        {5, -4, std::nullopt},
        {max64, max64, 100},
        {max64, 1, std::nullopt},
        {-max64, 1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BatteryMonitor::percentage(c.current, c.max), c.expected)
            << c.current << " of " << c.max;
}

TEST_F(BatteryMonitorTest,
       TheCutoutTripsOnlyAtOrBelowTheThresholdOnBatteryWithTheLidClosedWhileBlocking) {
    struct Case {
        const char* what;
        std::int64_t current, max;
        bool onBattery, lidClosed, blocking, enabled;
        bool trips;
    };
    // The threshold is 20 %: 40 of 200 is exactly 20 % and trips, while 41 of 200 rounds to 21 %
    // and does not. Each of the other cases breaks just one of the four conditions.
    const Case cases[] = {
        {"exactly at the threshold", 40, 200, true, true, true, true, true},
        {"20.5 % rounds to 21", 41, 200, true, true, true, true, false},
        {"on mains power", 10, 100, false, true, true, true, false},
        {"lid open", 10, 100, true, false, true, true, false},
        {"not blocking", 10, 100, true, true, false, true, false},
        {"cutout disabled", 10, 100, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh monitor, but readings, cutouts and the log capture belong to the
        // fixture. The first two are reset here; the log is not, so the check after the loop
        // covers all six cases.
        build();
        readings.clear();
        cutouts = 0;
        supplies->setBattery(c.current, c.max, c.onBattery);
        monitor->setEnabled(c.enabled);
        monitor->start();
        monitor->setLidClosed(c.lidClosed);
        monitor->setBlocking(c.blocking);
        settle();
        // Every case has a positive max, so percentage returns a value and the dereference below
        // holds.
        const auto percent = BatteryMonitor::percentage(c.current, c.max);
        EXPECT_EQ(monitor->currentReading(), (BatteryMonitor::Reading{*percent, c.onBattery}));
        ASSERT_FALSE(readings.empty());
        EXPECT_EQ(readings.back(), std::make_pair(*percent, c.onBattery));
        EXPECT_EQ(cutouts > 0, c.trips);
    }
    // Only the first case tripped, with one line.
    EXPECT_EQ(errors(), std::vector<std::string>{"Low-battery cutout: 20% <= 20% on battery"});
}

// Only BAT2 counts. The hand-built ups is not made through FakePowerSupplies::battery and is
// skipped; BAT0 has zero max; BAT1 has no current value and carries a problem, which is logged
// under its name.
TEST_F(BatteryMonitorTest, OnlyInternalBatteriesWithAUsableChargeAreRead) {
    build();
    PowerSource ups;
    ups.name = "ups";
    ups.currentCapacity = 5;
    ups.maxCapacity = 100;
    ups.onBattery = true;
    PowerSource empty = FakePowerSupplies::battery(0, 0, false);  // no capacity when full
    empty.name = "BAT0";
    PowerSource broken = FakePowerSupplies::battery(0, 0, false);
    broken.name = "BAT1";
    broken.currentCapacity.reset();
    broken.problem = "energy_now: not a number";
    PowerSource good = FakePowerSupplies::battery(77, 100, false);
    good.name = "BAT2";
    supplies->sources = {ups, empty, broken, good};
    monitor->start();
    settle();
    EXPECT_EQ(monitor->currentReading(), (BatteryMonitor::Reading{77, false}));
    EXPECT_EQ(readings, (std::vector<std::pair<std::int64_t, bool>>{{77, false}}));
    EXPECT_EQ(errors(), std::vector<std::string>{"battery BAT1: energy_now: not a number"});
}

TEST(BatteryReading, TheComputersBatteriesCountTogether) {
    using Measure = PowerSource::Measure;
    using Reading = BatteryMonitor::Reading;
    constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
    // Starts from FakePowerSupplies::battery and then overrides current and measure, so a battery
    // with no current value can be expressed.
    const auto battery = [](std::optional<std::int64_t> current, std::int64_t max, bool onBattery,
                            Measure measure = Measure::energy) {
        PowerSource s = FakePowerSupplies::battery(0, max, onBattery);
        s.currentCapacity = current;
        s.measure = measure;
        return s;
    };
    const auto mains = [](bool online) {
        PowerSource s;
        s.name = "AC";
        s.mainsOnline = online;
        return s;
    };
    PowerSource mouse = battery(5, 100, true, Measure::percent);
    mouse.internalBattery = false;
    struct Case {
        const char* what;
        std::vector<PowerSource> sources;
        std::optional<Reading> expected;
    };
    // Worked: 90 + 10 over 100 + 100 is 50 %, and one battery draining makes the whole reading on
    // battery; 80 over 100 is 80 %. Energy and charge cannot be summed, so their fractions 0.75
    // and 1 average to 0.875, giving 88. Sums of max64 overflow, so the fractions 1 and 0.5
    // average to 75. An online adapter forces onBattery false.
    const Case cases[] = {
        {"one battery", {battery(41, 200, true)}, Reading{21, true}},
        // The bay battery is drained first while the other idles ("Not charging").
        {"a full idle battery and a draining one",
         {battery(90, 100, false), battery(10, 100, true)},
         Reading{50, true}},
        {"sizes weigh in", {battery(10, 20, false), battery(70, 80, false)}, Reading{80, false}},
        {"energy and charge do not add up: their fractions do",
         {battery(3000, 4000, false, Measure::charge), battery(50, 50, false)},
         Reading{88, false}},
        {"a peripheral's battery is not the computer's",
         {mouse, battery(80, 100, false)},
         Reading{80, false}},
        {"an empty bay gives no charge, a discharging battery without one still powers",
         {battery(std::nullopt, 0, false), battery(std::nullopt, 100, true),
          battery(30, 100, false)},
         Reading{30, true}},
        {"sums past 64 bits fall back to the fractions",
         {battery(max64, max64, false), battery(max64 / 2, max64, false)},
         Reading{75, false}},
        {"a plugged-in adapter means mains power, whatever the battery says",
         {mains(true), battery(79, 100, true)},
         Reading{79, false}},
        {"an unplugged adapter leaves it to the battery",
         {mains(false), battery(79, 100, true)},
         Reading{79, true}},
        {"no usable battery", {battery(std::nullopt, 100, true), mouse}, std::nullopt},
        {"nothing at all", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BatteryMonitor::batteryReading(c.sources), c.expected) << c.what;
}

TEST_F(BatteryMonitorTest, WithoutABatteryNothingIsStoredOrReported) {
    build();
    monitor->start();
    monitor->setBlocking(true);
    settle();
    EXPECT_FALSE(monitor->currentReading());
    EXPECT_TRUE(readings.empty());

    // Once a reading exists, a battery that disappears leaves that reading stored and triggers no
    // new report.
    supplies->setBattery(50, 100, true);  // a reading, then the battery goes away
    supplies->notify();
    settle();
    supplies->sources.clear();
    supplies->notify();
    settle();
    EXPECT_EQ(monitor->currentReading(), (BatteryMonitor::Reading{50, true}));
    EXPECT_EQ(readings.size(), 1u);
}

TEST_F(BatteryMonitorTest, LidAndBlockingChangesReadAtOnceAndPollOnlyWhileBothHold) {
    build();
    supplies->setBattery(90, 100, true);
    monitor->start();
    settle();
    EXPECT_EQ(supplies->reads, 1);
    // Blocking changed from false to true, so a read starts at once; no poll starts yet because
    // the lid is still open.
    monitor->setBlocking(true);
    settle();
    EXPECT_EQ(supplies->reads, 2);
    EXPECT_FALSE(monitor->isPolling());
    monitor->setBlocking(true);  // the same value reads nothing
    settle();
    EXPECT_EQ(supplies->reads, 2);

    // With both lid closed and blocking on, a read starts now and polling begins. The next poll
    // comes at 60 s, not 59 s, and one more every 60 s after that: reads 4, 5 and 6.
    monitor->setLidClosed(true);  // read at once, then every 60 s
    settle();
    EXPECT_EQ(supplies->reads, 3);
    EXPECT_TRUE(monitor->isPolling());
    advance(59);
    EXPECT_EQ(supplies->reads, 3);
    advance(1);
    EXPECT_EQ(supplies->reads, 4);
    advance(60);
    advance(60);
    EXPECT_EQ(supplies->reads, 6);

    // Opening the lid reads once and stops polling, so 600 s then passes without a read.
    monitor->setLidClosed(false);
    settle();
    EXPECT_EQ(supplies->reads, 7);
    EXPECT_FALSE(monitor->isPolling());
    advance(600);
    EXPECT_EQ(supplies->reads, 7);
}

TEST_F(BatteryMonitorTest, ChangeNoticesAreReadOnTheMainLoop) {
    build();
    supplies->setBattery(50, 100, false);
    monitor->start();
    settle();
    supplies->setBattery(49, 100, true);
    // notify only queues a read on the main loop; nothing is reported until settle runs it.
    ASSERT_TRUE(supplies->notify());
    EXPECT_EQ(readings.size(), 1u);
    settle();
    EXPECT_EQ(readings.back(), std::make_pair(std::int64_t{49}, true));

    supplies->notify();
    // The notice was queued before the reset, so running it now reaches no monitor and adds no
    // reading.
    monitor.reset();  // a notice queued for a monitor that is gone is dropped
    settle();
    EXPECT_EQ(readings.size(), 2u);
}

// The sources are read off the main loop: a battery's figures come from the embedded controller,
// which a wedged firmware holds for seconds. One read runs at a time; a change of the lid or of
// blocking, or a poll, takes the read under way, and a change notice one that starts after it.
TEST_F(BatteryMonitorTest, TheSourcesAreReadOnTheBackgroundWorkOneReadAtATime) {
    build();
    supplies->setBattery(15, 100, true);
    monitor->start();
    monitor->setBlocking(true);
    monitor->setLidClosed(true);
    // scheduler.advance runs no background work. The start read, both flag changes and 100 s of
    // polls all fold into the one job already queued.
    scheduler.advance(100);  // the poll comes round while the read is held up
    EXPECT_EQ(supplies->reads, 0) << "nothing is read on the caller's thread";
    EXPECT_EQ(work.pending(), 1u) << "a read held up, but not for long, holds one job, not more";
    EXPECT_TRUE(monitor->isReading());

    work.runAll();
    EXPECT_TRUE(readings.empty()) << "the reading is handled on the main loop";
    // runAll has done the read off the main loop; only runDue delivers its reading, and the cutout
    // then judges the flags as they stand at that moment.
    scheduler.runDue();
    EXPECT_EQ(readings, (std::vector<std::pair<std::int64_t, bool>>{{15, true}}));
    EXPECT_EQ(cutouts, 1) << "the flags as they are when the reading comes";
    EXPECT_EQ(work.pending(), 0u) << "changes of the flags and polls took the read under way";

    // A change noticed while a read runs may have been missed by it: one more read follows.
    monitor->setLidClosed(false);
    // The lid change starts read 2. The three notices that arrive while it is out fold into a
    // single read 3 after it, which sees 60 % on mains.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(supplies->notify());
    scheduler.runDue();
    supplies->setBattery(60, 100, false);
    settle();
    EXPECT_EQ(supplies->reads, 3);
    EXPECT_EQ(readings.back(), std::make_pair(std::int64_t{60}, false));

    // A read that outlives the monitor keeps the sources it reads, and its value goes nowhere.
    ASSERT_TRUE(supplies->notify());
    scheduler.runDue();
    monitor.reset();
    supplies = nullptr;
    // The monitor is gone, but its pending read still runs (runAll reports one job) on the sources
    // it kept, and the reading is dropped, so the count stays at 3.
    EXPECT_EQ(work.runAll(), 1u);
    scheduler.runDue();
    EXPECT_EQ(readings.size(), 3u);
}

// A read that never returns (a wedged embedded controller): the reading stops counting once the
// read has been out for two poll intervals, logged once; the next poll reads behind it and sees
// the charge the stalled read would have missed; no more than two reads are out, and a change
// noticed meanwhile is read as soon as one comes back, the stalled read's late value used too.
TEST_F(BatteryMonitorTest, AReadThatNeverReturnsLeavesNoReadingUntilOneComesBack) {
    using Reading = BatteryMonitor::Reading;
    build();
    supplies->setBattery(50, 100, true);
    monitor->start();
    monitor->setBlocking(true);
    monitor->setLidClosed(true);
    settle();
    ASSERT_EQ(monitor->currentReading(), (Reading{50, true}));

    supplies->setBattery(15, 100, true);
    // The poll at 60 s starts a read that the test takes out of the queue and never runs until the
    // end.
    scheduler.advance(60);  // the poll's read does not return
    auto stuck = work.take();
    scheduler.advance(119);
    EXPECT_EQ(monitor->currentReading(), (Reading{50, true})) << "not stalled yet";
    // The read has now been out 120 s, two poll intervals, so the stored reading is cleared and
    // the stall is logged.
    scheduler.advance(1);
    EXPECT_EQ(monitor->currentReading(), std::nullopt);
    const std::vector<std::string> stallLine{
        "battery: a read has been out for 120 s — unreadable until one comes back"};
    EXPECT_EQ(errors(), stallLine);

    ASSERT_EQ(work.pending(), 1u) << "the poll reads again, behind the stalled read";
    auto retry = work.take();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(supplies->notify());
    scheduler.advance(600);
    // The stalled read and the retry are both out, so neither 600 s of polls nor the three notices
    // start a third.
    EXPECT_EQ(work.pending(), 0u) << "two reads out: no more start";
    EXPECT_EQ(monitor->readsOut(), 2);
    EXPECT_EQ(errors(), stallLine) << "logged once";
    EXPECT_EQ(cutouts, 0);

    // The retry returns 15 % on battery with the lid closed and blocking on, which is at or below
    // 20 %, so the cutout fires once.
    retry();
    scheduler.runDue();
    EXPECT_EQ(monitor->currentReading(), (Reading{15, true}));
    EXPECT_EQ(cutouts, 1);
    EXPECT_EQ(work.pending(), 1u) << "the change noticed while both were out is read now";
    settle();

    supplies->setBattery(60, 100, false);
    // The stalled job reads the fake only when it finally runs, so it returns 60 % on mains, and
    // that becomes the current reading.
    stuck();  // the stalled read comes back at last: its value is the newest
    scheduler.runDue();
    EXPECT_EQ(monitor->currentReading(), (Reading{60, false}));
    EXPECT_EQ(readings.back(), std::make_pair(std::int64_t{60}, false));
    EXPECT_EQ(monitor->readsOut(), 0);
}

TEST_F(BatteryMonitorTest, LosingTheChangeNoticesIsLoggedAndReadsOnceMore) {
    build();
    supplies->setBattery(50, 100, false);
    monitor->start();
    settle();
    const int reads = supplies->reads;
    // Losing the notices triggers one extra read and logs the loss. notify returns false
    // afterward, so later changes are seen only through reads started by flag changes and polls.
    ASSERT_TRUE(supplies->lose("the uevent socket failed"));
    settle();
    EXPECT_EQ(supplies->reads, reads + 1);
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "power-source notices lost (the uevent socket failed) — battery "
                            "cutout relies on the lid/blocking poll only"});
    EXPECT_FALSE(supplies->notify());
}

TEST_F(BatteryMonitorTest, WithoutChangeNoticesItSaysSoAndStillReadsOnLidAndBlockingChanges) {
    build();
    supplies->watchFailure = "netlink: permission denied";
    supplies->setBattery(15, 100, true);
    monitor->start();
    // The failure is logged as soon as start runs, before any settle.
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to create power-source notification "
                                                 "source — battery cutout relies on the "
                                                 "lid/blocking poll only"});
    monitor->setBlocking(true);
    monitor->setLidClosed(true);
    settle();
    EXPECT_EQ(cutouts, 1);
    // The cutout fires again on each poll while the conditions hold, not only when they first
    // become true.
    advance(60);
    EXPECT_EQ(cutouts, 2) << "the test repeats on every poll while it holds";
}

}  // namespace
}  // namespace velantrix
