#include "VelantrixDaemon/monitors/LidStateMonitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeLidNotices.hpp"
#include "platform/testing/FakeLidSensor.hpp"
#include "platform/testing/InlineBackgroundWork.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "platform/testing/ManualScheduler.hpp"

namespace velantrix {
namespace {

using testing::FakeLidNotices;
using testing::FakeLidSensor;
using Position = LidReading::Position;

// The monitor over a switch (whose input device gives notices unless watchFailure is set) and
// one service's notices (unavailable until the test says otherwise).
class LidStateMonitorTest : public ::testing::Test {
  protected:
    void build(Position position, std::string watchFailure = {}) {
        auto sensor = std::make_unique<FakeLidSensor>();
        sensor->set(position);
        sensor->watchFailure = std::move(watchFailure);
        lid = sensor.get();
        auto notices = std::make_unique<FakeLidNotices>("logind");
        service = notices.get();
        std::vector<std::unique_ptr<LidNotices>> sources;
        sources.push_back(std::move(notices));
        monitor = std::make_unique<LidStateMonitor>(std::move(sensor), std::move(sources),
                                                    scheduler, *work);
        monitor->onChange = [this](bool closed) { changes.push_back(closed); };
        monitor->onStateFound = [this](bool closed) { found.push_back(closed); };
        scheduler.runDue();
    }
    // Without readable input device and without the service's notices.
    void buildWithoutNotices(Position position) {
        build(position, "no readable input device reports a lid switch");
        service->setAvailable(false, "systemd before 256");
        scheduler.runDue();
    }
    void move(Position position, bool notify) {
        lid->set(position);
        if (notify)
            service->notify();
        scheduler.runDue();
    }

    std::vector<std::string> lines() { return logs.sink().messages("LidMonitor"); }
    std::size_t linesWith(const std::string& fragment) {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        });
    }

    testing::ScopedLogCapture logs;
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    // The switch is read at once unless a test holds its reads back.
    testing::InlineBackgroundWork inlineWork;
    BackgroundWork* work = &inlineWork;
    FakeLidSensor* lid = nullptr;
    FakeLidNotices* service = nullptr;
    std::unique_ptr<LidStateMonitor> monitor;
    std::vector<bool> changes;
    std::vector<bool> found;
};

TEST_F(LidStateMonitorTest, ALidClosedAtStartIsReadWhileBuildingWithoutACallback) {
    build(Position::closed);
    EXPECT_TRUE(monitor->isLidClosed());
    EXPECT_EQ(linesWith("lid CLOSED"), 1u);
    scheduler.runDue();
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(found.empty());
}

TEST_F(LidStateMonitorTest, EachRealChangeIsLoggedAndReportedOnTheMainLoopOnce) {
    build(Position::open);
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_TRUE(monitor->hasNotices()) << "the input device is readable";

    lid->set(Position::closed);
    ASSERT_TRUE(lid->notify());
    EXPECT_TRUE(changes.empty()) << "a notice from the sensor's thread waits for the main loop";
    scheduler.runDue();
    EXPECT_EQ(changes, std::vector<bool>{true});

    ASSERT_TRUE(lid->notify());  // the same state again: nothing
    scheduler.runDue();

    lid->set(Position::open);
    ASSERT_TRUE(lid->notify());
    scheduler.runDue();
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(linesWith("lid CLOSED"), 1u);
    EXPECT_EQ(linesWith("lid OPENED"), 1u);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST_F(LidStateMonitorTest, AServicesNoticesAloneAreEnoughForEveryChangeWithoutATimer) {
    build(Position::open, "no readable input device reports a lid switch");
    EXPECT_FALSE(monitor->hasNotices());
    service->setAvailable(true);
    scheduler.runDue();
    EXPECT_TRUE(monitor->hasNotices());
    monitor->setStateMatters(true);
    EXPECT_EQ(scheduler.pendingTimers(), 0u) << "notices come: nothing to poll";

    move(Position::closed, true);
    EXPECT_EQ(changes, std::vector<bool>{true});
    move(Position::open, true);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(linesWith("no lid change notices from the lid's input device (no readable input "
                        "device reports a lid switch)"),
              1u);
    EXPECT_EQ(linesWith("lid change notices from logind"), 1u);
}

TEST_F(LidStateMonitorTest, WithoutNoticesTheLidIsReReadEveryFewSecondsOnlyWhileItMatters) {
    buildWithoutNotices(Position::open);
    lid->set(Position::closed);
    scheduler.advance(600);
    EXPECT_EQ(scheduler.pendingTimers(), 0u) << "nothing matters: no timer at all";
    EXPECT_FALSE(monitor->isLidClosed());

    monitor->setStateMatters(true);  // read at once, then every 5 s
    scheduler.runDue();
    EXPECT_TRUE(monitor->isPolling());
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(found, std::vector<bool>{true}) << "closed while nobody watched: found, not a close";

    move(Position::open, false);
    scheduler.advance(4);
    EXPECT_TRUE(changes.empty());
    scheduler.advance(1);
    EXPECT_EQ(changes, std::vector<bool>{false}) << "watched all along: an open seen within 5 s";
    move(Position::closed, false);
    scheduler.advance(5);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));

    monitor->setStateMatters(false);
    EXPECT_FALSE(monitor->isPolling());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    move(Position::open, false);
    scheduler.advance(600);
    EXPECT_EQ(changes.size(), 2u);
    monitor->setStateMatters(true);
    scheduler.runDue();
    EXPECT_EQ(found, (std::vector<bool>{true, false})) << "the gap again: found";
    EXPECT_EQ(linesWith("re-reading the lid every 5 s while it matters"), 1u);
}

TEST_F(LidStateMonitorTest, LosingTheLastSourceReadsAtOnceAndThenPollsWhileItMatters) {
    build(Position::open);
    monitor->setStateMatters(true);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    lid->set(Position::closed);
    ASSERT_TRUE(lid->lose("the lid's input device went away"));
    scheduler.runDue();
    EXPECT_EQ(changes, std::vector<bool>{true}) << "a change may have gone with the source";
    EXPECT_TRUE(monitor->isPolling());
    EXPECT_EQ(linesWith("no lid change notices from the lid's input device (the lid's input "
                        "device went away)"),
              1u);
    move(Position::open, false);
    scheduler.advance(5);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(found.empty());

    // A service's notices take over: the polling stops.
    service->setAvailable(true);
    scheduler.runDue();
    EXPECT_FALSE(monitor->isPolling());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST_F(LidStateMonitorTest, NoticesThatComeBackAfterAGapFindTheStateWithoutActingOnIt) {
    build(Position::open, "no readable input device reports a lid switch");
    service->setAvailable(true);
    scheduler.runDue();
    service->setAvailable(false, "the system bus connection was lost");
    scheduler.runDue();
    lid->set(Position::closed);  // nobody watches and nothing matters: missed
    scheduler.advance(60);
    service->setAvailable(true);
    scheduler.runDue();
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(found, std::vector<bool>{true});
    EXPECT_TRUE(monitor->isLidClosed());
    EXPECT_EQ(linesWith("lid found CLOSED after a time it was not watched"), 1u);
}

// After the first reading the switch is read off the main loop: its ACPI state waits for the
// embedded controller, which a wedged firmware holds for seconds. One read runs at a time; a
// notice meanwhile makes one more after it, and a reading asked for after a gap in watching is
// taken as found even when it comes after the watching resumed.
TEST_F(LidStateMonitorTest, TheSwitchIsReadOnTheBackgroundWorkOneReadAtATime) {
    testing::ManualBackgroundWork held;
    work = &held;
    build(Position::open);
    EXPECT_EQ(lid->reads, 1) << "the first reading while being built";
    EXPECT_EQ(held.pending(), 1u) << "the notices start: the state is read again";
    held.runAll();
    scheduler.runDue();

    lid->set(Position::closed);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(lid->notify());
        scheduler.runDue();
    }
    EXPECT_EQ(lid->reads, 2) << "nothing is read on the main loop";
    EXPECT_EQ(held.pending(), 1u) << "a read that does not return holds one job, not more";
    EXPECT_TRUE(monitor->isReading());
    held.runAll();
    EXPECT_TRUE(changes.empty()) << "the reading is handled on the main loop";
    scheduler.runDue();
    EXPECT_EQ(changes, std::vector<bool>{true});
    EXPECT_EQ(held.pending(), 1u) << "the notices meanwhile make one more read";
    held.runAll();
    scheduler.runDue();
    EXPECT_EQ(lid->reads, 4);
    EXPECT_FALSE(monitor->isReading());

    // A read still runs when the device goes away with nothing mattering (a gap) and a service's
    // notices start: the reading asked for then is the state found, not a change, though a
    // notice asks for it too.
    lid->set(Position::open);
    ASSERT_TRUE(lid->notify());
    scheduler.runDue();
    ASSERT_TRUE(lid->lose("the lid's input device went away"));
    service->setAvailable(true);
    ASSERT_TRUE(service->notify());
    held.runAll();               // reads open
    lid->set(Position::closed);  // closed in the gap
    scheduler.runDue();
    EXPECT_EQ(changes, (std::vector<bool>{true, false})) << "read before the gap: a change";
    EXPECT_EQ(held.pending(), 1u);
    held.runAll();
    scheduler.runDue();
    EXPECT_EQ(found, std::vector<bool>{true});
    EXPECT_EQ(changes.size(), 2u);

    // A read that outlives the monitor keeps the switch it reads, and its value goes nowhere.
    ASSERT_TRUE(service->notify());
    scheduler.runDue();
    monitor.reset();
    lid = nullptr;
    EXPECT_EQ(held.runAll(), 1u);
    scheduler.runDue();
    EXPECT_EQ(changes.size(), 2u);
}

// A read of the switch that never returns (a wedged embedded controller): once it has been out for
// two poll intervals the position is unknown, which counts as open, as for a switch that cannot
// be read, taken over as found (logged once), not as an open that happened. The next notice
// reads again behind the stalled read, no more than two reads are out, and what comes back is
// found too, the stalled read's late value included; changes after that are changes again.
TEST_F(LidStateMonitorTest, AReadThatNeverReturnsCountsAsOpenUntilOneComesBack) {
    testing::ManualBackgroundWork held;
    work = &held;
    build(Position::closed);
    held.runAll();
    scheduler.runDue();
    ASSERT_TRUE(monitor->isLidClosed());

    ASSERT_TRUE(lid->notify());  // the read it makes does not return
    scheduler.runDue();
    auto stuck = held.take();
    scheduler.advance(9);
    EXPECT_TRUE(monitor->isLidClosed());
    scheduler.advance(1);
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_EQ(found, std::vector<bool>{false});
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(linesWith("lid counts as OPEN while its switch does not answer"), 1u);

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(lid->notify());
        scheduler.runDue();
    }
    ASSERT_EQ(held.pending(), 1u) << "a notice reads again, behind the stalled read";
    auto retry = held.take();
    scheduler.advance(60);
    EXPECT_EQ(held.pending(), 0u) << "two reads out: no more start";
    EXPECT_EQ(monitor->readsOut(), 2);
    EXPECT_EQ(linesWith("lid switch: a read has been out for 10 s — unreadable until one comes "
                        "back"),
              1u)
        << "logged once";

    retry();  // closed all along
    scheduler.runDue();
    EXPECT_TRUE(monitor->isLidClosed());
    EXPECT_EQ(found, (std::vector<bool>{false, true}));
    EXPECT_TRUE(changes.empty()) << "not a close that happened now";
    EXPECT_EQ(linesWith("lid switch: readable again after 70 s"), 1u);
    EXPECT_EQ(held.pending(), 1u) << "the notices meanwhile read now";
    held.runAll();
    scheduler.runDue();

    lid->set(Position::open);
    stuck();  // the stalled read comes back at last, with the switch as it is then
    scheduler.runDue();
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_EQ(found, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(changes.empty());

    move(Position::closed, false);
    ASSERT_TRUE(lid->notify());
    scheduler.runDue();
    held.runAll();
    scheduler.runDue();
    EXPECT_EQ(changes, std::vector<bool>{true}) << "followed again: a change";
    EXPECT_EQ(monitor->readsOut(), 0);
}

TEST_F(LidStateMonitorTest, WithoutALidTheLidIsOpenForTheWholeRun) {
    build(Position::noLid);
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_FALSE(lid->watched());
    EXPECT_FALSE(service->watched());
    monitor->setStateMatters(true);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    lid->set(Position::closed);
    scheduler.advance(600);
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_TRUE(changes.empty());
}

TEST_F(LidStateMonitorTest, AnUnreadableSwitchIsLoggedOnceAndCountsAsOpen) {
    build(Position::closed);
    lid->reading = {Position::open, "lid state: unexpected text \"state: ajar\""};
    for (int i = 0; i < 3; ++i) {
        lid->notify();
        scheduler.runDue();
    }
    EXPECT_FALSE(monitor->isLidClosed());
    EXPECT_EQ(changes, std::vector<bool>{false});
    EXPECT_EQ(linesWith("lid state: unexpected text \"state: ajar\""), 1u);
}

TEST_F(LidStateMonitorTest, ANoticeStillQueuedWhenTheMonitorGoesIsDropped) {
    build(Position::open);
    lid->set(Position::closed);
    lid->notify();
    service->notify();
    service->setAvailable(true);
    monitor.reset();
    scheduler.runDue();  // must not touch the destroyed monitor
    EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace velantrix
