#include "VelantrixDaemon/monitors/ThermalMonitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VelantrixDaemon/monitors/SensorTemperatureReader.hpp"
#include "platform/linux/LinuxTemperatureSensors.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeTemperatureSensors.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::FakeTemperatureSensors;

class ThermalMonitorTest : public ::testing::Test {
  protected:
    ThermalMonitorTest() {
        auto fake = std::make_unique<FakeTemperatureSensors>();
        sensors = fake.get();
        monitor = std::make_unique<ThermalMonitor>(
            std::make_unique<SensorTemperatureReader>(std::move(fake)), scheduler, work);
        monitor->onReading = [this](double celsius) { readings.push_back(celsius); };
        monitor->onCutout = [this] { ++cutouts; };
        monitor->onRefreshed = [this] { ++refreshed; };
    }

    // Runs the reads asked for and hands their readings to the main loop.
    void settle() { work.runWith(scheduler); }
    void advance(double seconds) { work.runWith(scheduler, seconds); }

    void set(std::vector<double> celsius) { sensors->readout = {std::move(celsius), {}}; }

    std::vector<std::string> lines(LogLevel level) {
        return logs.sink().messages("ThermalMonitor", level);
    }

    testing::ScopedLogCapture logs;
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    testing::ManualBackgroundWork work;
    FakeTemperatureSensors* sensors;
    std::unique_ptr<ThermalMonitor> monitor;
    std::vector<double> readings;
    int cutouts = 0;
    int refreshed = 0;
};

TEST_F(ThermalMonitorTest, TheCutoutTripsAtTheThresholdWithTheLidClosedWhileBlocking) {
    struct Case {
        const char* what;
        double celsius;
        bool lidClosed, enabled;
        bool trips;
    };
    const Case cases[] = {
        {"exactly at the threshold", 80.0, true, true, true},
        {"just below", 79.99, true, true, false},
        {"lid open", 95.0, false, true, false},
        {"cutout disabled", 95.0, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        readings.clear();
        cutouts = 0;
        monitor->setBlocking(false);
        set({c.celsius});
        monitor->setLidClosed(c.lidClosed);
        monitor->setEnabled(c.enabled);
        monitor->setBlocking(true);
        settle();
        EXPECT_EQ(readings, std::vector<double>{c.celsius}) << "every reading is reported";
        EXPECT_EQ(monitor->readingCelsius(), c.celsius);
        EXPECT_EQ(cutouts, c.trips ? 1 : 0);
    }
    EXPECT_EQ(lines(LogLevel::error),
              std::vector<std::string>{"Thermal cutout: 80.000000°C >= 80.000000°C"});
}

TEST_F(ThermalMonitorTest, BlockingChecksAtOnceThenEveryFifteenSecondsWithOneTimer) {
    set({50.0});
    monitor->start();
    settle();
    EXPECT_TRUE(readings.empty()) << "not blocking: nothing is read";
    EXPECT_EQ(sensors->reads, 0);
    monitor->setBlocking(true);
    monitor->setBlocking(true);
    settle();
    EXPECT_EQ(readings.size(), 1u);
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
    advance(14.9);
    EXPECT_EQ(readings.size(), 1u);
    advance(0.1);
    EXPECT_EQ(readings.size(), 2u);
    for (int i = 0; i < 2; ++i)
        advance(15);
    EXPECT_EQ(readings.size(), 4u);

    monitor->setBlocking(false);
    EXPECT_FALSE(monitor->isPolling());
    EXPECT_EQ(monitor->readingCelsius(), 50.0) << "the last reading stays";
    advance(60);
    EXPECT_EQ(readings.size(), 4u);
}

// A reading tells the temperature for two poll intervals, and no longer: sensors that stop giving
// a plausible value make the temperature unreadable, not the last value a current one.
TEST_F(ThermalMonitorTest, WithoutAReadingNothingIsReportedAndTheLastValueCountsForTwoPolls) {
    monitor->refresh();
    settle();
    EXPECT_EQ(monitor->readingCelsius(), std::nullopt);
    set({95.0});
    monitor->setLidClosed(true);
    monitor->refresh();
    settle();
    EXPECT_EQ(monitor->readingCelsius(), 95.0);
    EXPECT_TRUE(readings.empty()) << "a reading while not blocking calls no handler";
    EXPECT_EQ(cutouts, 0);
    EXPECT_EQ(refreshed, 2) << "every read says that it is done";

    set({});
    sensors->readout.problems = {"hwmon2/temp1_input: not a number"};
    monitor->setBlocking(true);
    for (int i = 0; i < 2; ++i)
        advance(15);
    EXPECT_TRUE(readings.empty());
    EXPECT_EQ(cutouts, 0);
    EXPECT_EQ(monitor->readingCelsius(), 95.0) << "read two poll intervals ago";
    advance(15);
    EXPECT_EQ(monitor->readingCelsius(), std::nullopt);
    EXPECT_EQ(monitor->readingCelsius(ThermalMonitor::maxReadingAge * 2), 95.0)
        << "for a caller that asks less often";
    EXPECT_EQ(lines(LogLevel::error), std::vector<std::string>{"hwmon2/temp1_input: not a number"})
        << "a broken sensor file is logged once, however often it is read";
}

// The sensors are read off the main loop: an ACPI thermal zone waits for the embedded controller,
// which a wedged firmware holds for seconds. One read runs at a time, and asks that come
// meanwhile take it; a reading that comes after blocking ended trips nothing.
TEST_F(ThermalMonitorTest, TheSensorsAreReadOnTheBackgroundWorkOneReadAtATime) {
    set({90.0});
    monitor->setLidClosed(true);
    monitor->start();
    monitor->setBlocking(true);
    EXPECT_EQ(work.pending(), 0u) << "handed over after the caller's step";
    scheduler.runDue();
    EXPECT_EQ(sensors->reads, 0) << "nothing is read on the main loop";
    EXPECT_EQ(work.pending(), 1u);
    EXPECT_TRUE(monitor->isReading());
    for (int i = 0; i < 5; ++i) {
        monitor->refresh();
        scheduler.advance(5);  // the poll comes round while the read is held up
    }
    EXPECT_EQ(work.pending(), 1u) << "a read held up, but not for long, holds one job, not more";

    work.runAll();
    EXPECT_EQ(sensors->reads, 1);
    EXPECT_TRUE(readings.empty()) << "the reading is handled on the main loop";
    scheduler.runDue();
    EXPECT_EQ(readings, std::vector<double>{90.0});
    EXPECT_EQ(cutouts, 1);
    EXPECT_EQ(refreshed, 1);
    EXPECT_FALSE(monitor->isReading());

    monitor->setBlocking(false);
    monitor->setBlocking(true);
    monitor->setBlocking(false);
    settle();
    EXPECT_EQ(sensors->reads, 2);
    EXPECT_EQ(cutouts, 1) << "a reading that comes after blocking ended trips nothing";

    // A read that outlives the monitor keeps the sensors it reads, and its value goes nowhere.
    monitor->setBlocking(true);
    scheduler.runDue();
    monitor.reset();
    sensors = nullptr;
    EXPECT_EQ(work.runAll(), 1u);
    scheduler.runDue();
    EXPECT_EQ(readings.size(), 1u);
}

// A read that never returns (a wedged ACPI zone or embedded controller): the last reading stops
// counting within two poll intervals, the stall is logged once, one more read starts behind the
// stalled one and no more, and whatever comes back is used, the stalled read's late value too.
TEST_F(ThermalMonitorTest, AReadThatNeverReturnsMakesTheTemperatureUnreadableUntilOneComesBack) {
    const std::string stallLine =
        "CPU temperature: a read has been out for 30 s — unreadable "
        "until one comes back";
    set({50.0});
    monitor->setLidClosed(true);
    monitor->start();
    monitor->setBlocking(true);
    settle();
    ASSERT_EQ(monitor->readingCelsius(), 50.0);
    const int refreshedBefore = refreshed;

    set({110.0});
    scheduler.advance(15);  // the poll's read does not return
    auto stuck = work.take();
    scheduler.advance(15);
    EXPECT_EQ(monitor->readingCelsius(), 50.0) << "read two poll intervals ago";
    scheduler.advance(1);
    EXPECT_EQ(monitor->readingCelsius(), std::nullopt);
    EXPECT_EQ(monitor->readingCelsius(ThermalMonitor::maxReadingAge * 4), 50.0)
        << "counts for a caller that asks less often, until the read stalls";
    scheduler.advance(14);
    EXPECT_EQ(monitor->readingCelsius(ThermalMonitor::maxReadingAge * 4), std::nullopt)
        << "a read stalled since";
    EXPECT_EQ(refreshed, refreshedBefore + 1) << "the coordinator is told when the read stalls";
    EXPECT_EQ(lines(LogLevel::error), std::vector<std::string>{stallLine});

    ASSERT_EQ(work.pending(), 1u) << "the poll after the stall reads again, behind it";
    auto retry = work.take();
    for (int i = 0; i < 20; ++i)
        scheduler.advance(15);
    EXPECT_EQ(work.pending(), 0u) << "two reads out: no more start";
    EXPECT_EQ(monitor->readsOut(), 2);
    EXPECT_EQ(monitor->readingCelsius(), std::nullopt);
    EXPECT_EQ(lines(LogLevel::error), std::vector<std::string>{stallLine}) << "logged once";
    EXPECT_EQ(cutouts, 0);

    retry();  // a fresh reading: used, and tested
    scheduler.runDue();
    EXPECT_EQ(monitor->readingCelsius(), 110.0);
    EXPECT_EQ(readings.back(), 110.0);
    EXPECT_EQ(cutouts, 1);
    EXPECT_EQ(logs.sink().messages("ThermalMonitor", LogLevel::notice),
              std::vector<std::string>{"CPU temperature: readable again after 330 s"});

    set({60.0});
    stuck();  // the stalled read comes back at last: its value is the newest
    scheduler.runDue();
    EXPECT_EQ(monitor->readingCelsius(), 60.0);
    EXPECT_EQ(readings.back(), 60.0);
    EXPECT_EQ(monitor->readsOut(), 1) << "a poll that came while both were out reads now";
    settle();
    EXPECT_EQ(monitor->readsOut(), 0);
    EXPECT_EQ(sensors->reads, 4);
}

// Sensors whose reads wait for one another before they answer (for 30 s at most), as a wedged
// embedded controller that lets go of the two reads held up behind it at once.
class MeetingTemperatureSensors final : public TemperatureSensors {
  public:
    explicit MeetingTemperatureSensors(TemperatureReadout readout) : readout_(std::move(readout)) {}

    TemperatureReadout readCPU(PlausibleTest) override {
        std::unique_lock lock(mutex_);
        ++inside_;
        met_.notify_all();
        met_.wait_for(lock, std::chrono::seconds(30), [this] { return inside_ >= 2; });
        return readout_;
    }

  private:
    const TemperatureReadout readout_;
    std::mutex mutex_;
    std::condition_variable met_;
    int inside_ = 0;
};

// The stalled read and the one behind it come back together and go through the one reader at the
// same time: what they share (the log of the problems they found) holds, and the problem both
// found is logged once. ThreadSanitizer tells of any state they touch unguarded.
TEST_F(ThermalMonitorTest, TwoReadsThatComeBackTogetherShareTheReaderSafely) {
    const std::string problem = "/sys/class/hwmon/hwmon2/temp1_input: Input/output error";
    auto reader = std::make_unique<SensorTemperatureReader>(
        std::make_unique<MeetingTemperatureSensors>(TemperatureReadout{{64.0}, {problem}}));
    ThermalMonitor thermal(std::move(reader), scheduler, work);
    std::vector<double> seen;
    thermal.onReading = [&](double celsius) { seen.push_back(celsius); };
    thermal.setBlocking(true);
    scheduler.runDue();
    auto stuck = work.take();
    ASSERT_TRUE(stuck);
    scheduler.advance(ThermalMonitor::maxReadingAge + 1);  // stalled: the next poll reads again
    auto retry = work.take();
    ASSERT_TRUE(retry);
    ASSERT_EQ(thermal.readsOut(), 2);

    std::thread first(stuck), second(retry);
    first.join();
    second.join();
    scheduler.runDue();
    EXPECT_EQ(thermal.readsOut(), 0);
    EXPECT_EQ(seen, (std::vector<double>{64.0, 64.0}));
    EXPECT_EQ(thermal.readingCelsius(), 64.0);
    EXPECT_EQ(logs.sink().messages("ThermalMonitor", LogLevel::error),
              (std::vector<std::string>{
                  "CPU temperature: a read has been out for 30 s — unreadable until one comes "
                  "back",
                  problem}));
}

TEST(SensorTemperatureReaderTest, AChipThatReadsOnlyImplausiblyLeavesTheReadingToTheNextSensor) {
    // Exactly at the window's ends: a reading of 120 on the CPU's chip is no reading.
    testing::TempDir sys;
    sys.write("class/hwmon/hwmon2/name", "coretemp\n");
    sys.write("class/hwmon/hwmon2/temp1_input", "120000\n");
    sys.write("class/hwmon/hwmon2/temp2_input", "5000\n");
    sys.write("class/thermal/thermal_zone1/type", "x86_pkg_temp\n");
    sys.write("class/thermal/thermal_zone1/temp", "64500\n");
    SensorTemperatureReader reader(std::make_unique<LinuxTemperatureSensors>(sys.str()));
    EXPECT_EQ(reader.readCPUTemperature(), 64.5);

    sys.write("class/thermal/thermal_zone1/temp", "0\n");
    EXPECT_EQ(reader.readCPUTemperature(), std::nullopt);
}

TEST(CPUTemperatureReaderTest, TheMeanTakesOnlyValuesStrictlyInsideTheWindow) {
    EXPECT_EQ(CPUTemperatureReader::plausibleMean({5.0, 120.0, -1.0, std::nan("")}), std::nullopt);
    EXPECT_EQ(CPUTemperatureReader::plausibleMean({5.0, 6.0, 119.0, 130.0}), 62.5);
    EXPECT_EQ(CPUTemperatureReader::plausibleMean({}), std::nullopt);
}

}  // namespace
}  // namespace velantrix
