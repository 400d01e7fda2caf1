#include "VelantrixDaemon/store/EventLog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualClock.hpp"
#include "shared/model/Json.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::ScopedLogCapture;
using testing::TempDir;

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(testing::readFile(file).value_or(""));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// 2025-06-01T14:03:59Z in seconds since 2001.
constexpr double kJuneFirst = 1748786639.0 - kReferenceDateOffset;

TEST(EventLog, WritesOneCompactLinePerEventWithTimeAndRawValue) {
    TempDir dir;
    ManualClock clock(kJuneFirst + 0.75);
    EventLog log((dir.path() / "events.log").string(), clock);
    log.append(DaemonEvent::acquired);
    clock.advance(61);
    log.append(DaemonEvent::lidClosed);

    const auto lines = linesOf(dir.path() / "events.log");
    ASSERT_EQ(lines.size(), 2u);
    const std::pair<const char*, const char*> expected[] = {{"2025-06-01T14:03:59Z", "acquired"},
                                                            {"2025-06-01T14:05:00Z", "lidClosed"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find(' '), std::string::npos) << lines[i];
        const auto object = json::parse(lines[i]);
        ASSERT_TRUE(object.is_object());
        EXPECT_EQ(object.size(), 2u);
        EXPECT_EQ(object.at("t"), expected[i].first);
        EXPECT_EQ(object.at("event"), expected[i].second);
    }
    EXPECT_EQ(log.last(), DaemonEvent::lidClosed);
    EXPECT_EQ(log.lastAt(), kJuneFirst + 61.75);
}

TEST(EventLog, AppendsAfterWhatAnEarlierRunWroteAndCountsIt) {
    TempDir dir;
    const std::string earlier(5000, 'x');
    const auto path = dir.write("events.log", earlier);
    ManualClock clock(kJuneFirst);
    EventLog log(path, clock);
    log.append(DaemonEvent::released);
    const std::string line = EventLog::line(DaemonEvent::released, kJuneFirst);
    EXPECT_EQ(log.bytesWritten(), 5000 + line.size());
    EXPECT_EQ(testing::readFile(path), earlier + line);
}

TEST(EventLog, RotatesBeforeALineWouldPassTheBoundKeepingOneOlderGeneration) {
    TempDir dir;
    ManualClock clock(kJuneFirst);
    const std::uint64_t lineSize = EventLog::line(DaemonEvent::acquired, kJuneFirst).size();
    const auto path = (dir.path() / "events.log").string();
    dir.write("events.log.1", "an older generation\n");
    EventLog log(path, clock, 3 * lineSize);
    EXPECT_EQ(log.rotatedPath(), (dir.path() / "events.log.1").string());

    // Three lines reach the bound exactly: no rotation.
    for (int i = 0; i < 3; ++i)
        log.append(DaemonEvent::acquired);
    EXPECT_EQ(log.bytesWritten(), 3 * lineSize);
    EXPECT_EQ(linesOf(path).size(), 3u);
    EXPECT_EQ(testing::readFile(dir.path() / "events.log.1"), "an older generation\n");

    // The fourth would pass it: the three move to events.log.1, replacing the older one, and the
    // fourth starts a fresh file.
    log.append(DaemonEvent::released);
    EXPECT_EQ(linesOf(dir.path() / "events.log.1").size(), 3u);
    ASSERT_EQ(linesOf(path).size(), 1u);
    EXPECT_EQ(json::parse(linesOf(path)[0]).at("event"), "released");
    EXPECT_EQ(log.bytesWritten(), lineSize);
    EXPECT_LE(fs::file_size(dir.path() / "events.log.1"), 3 * lineSize);
}

TEST(EventLog, ABoundSmallerThanOneLineStillKeepsEveryLineWhole) {
    TempDir dir;
    ManualClock clock(kJuneFirst);
    const auto path = (dir.path() / "events.log").string();
    EventLog log(path, clock, 10);
    log.append(DaemonEvent::acquired);
    log.append(DaemonEvent::released);
    // Each append wrote a whole line and then moved it aside; the newest is the older generation.
    EXPECT_FALSE(fs::exists(path));
    const auto rotated = linesOf(dir.path() / "events.log.1");
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_EQ(json::parse(rotated[0]).at("event"), "released");
}

TEST(EventLog, AnUnwritableFolderStillUpdatesTheLastEventAndLogsTheFailureOnceUntilItEnds) {
    TempDir dir;
    const auto notAFolder = dir.write("plain-file", "");
    ManualClock clock(kJuneFirst);
    ScopedLogCapture capture;
    EventLog log(notAFolder + "/events.log", clock);
    log.append(DaemonEvent::thermalCutout);
    log.append(DaemonEvent::lowBatteryCutout);
    EXPECT_EQ(log.last(), DaemonEvent::lowBatteryCutout);
    EXPECT_EQ(log.lastAt(), kJuneFirst);
    int failures = 0;
    for (const auto& line : capture.sink().lines()) {
        if (line.message ==
            "Failed to open event log at " + notAFolder + "/events.log: Not a directory") {
            EXPECT_EQ(line.level, LogLevel::error);
            EXPECT_EQ(line.subsystem, "morvane.velantrix");
            EXPECT_EQ(line.category, "EventLog");
            ++failures;
        }
    }
    // The same failure on every append is one line, not one per event.
    EXPECT_EQ(failures, 1);
}

TEST(EventLog, AFailedRotationIsLoggedAndTriedAgainAtTheNextAppend) {
    TempDir dir;
    ManualClock clock(kJuneFirst);
    const std::uint64_t lineSize = EventLog::line(DaemonEvent::acquired, kJuneFirst).size();
    const auto path = (dir.path() / "events.log").string();
    // A folder with something in it where the older generation goes cannot be replaced.
    dir.write("events.log.1/blocker", "");
    ScopedLogCapture capture;
    EventLog log(path, clock, lineSize);
    log.append(DaemonEvent::acquired);
    log.append(DaemonEvent::acquired);
    // One failure, one line: the append does not try a second time after its line.
    std::size_t failures = 0;
    for (const auto& line : capture.sink().lines())
        if (line.message.rfind("Failed to rotate event log: ", 0) == 0)
            ++failures;
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(linesOf(path).size(), 2u);

    fs::remove_all(dir.path() / "events.log.1");
    log.append(DaemonEvent::released);
    EXPECT_EQ(linesOf(dir.path() / "events.log.1").size(), 2u);
    EXPECT_EQ(linesOf(path).size(), 1u);
}

TEST(EventLog, TouchesNoFileBeforeTheFirstAppend) {
    TempDir dir;
    ManualClock clock(kJuneFirst);
    EventLog log((dir.path() / "events.log").string(), clock);
    EXPECT_FALSE(fs::exists(dir.path() / "events.log"));
    EXPECT_FALSE(log.last().has_value());
    EXPECT_FALSE(log.lastAt().has_value());
}

}  // namespace
}  // namespace velantrix
