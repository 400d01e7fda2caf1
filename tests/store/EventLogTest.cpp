#include "VelantrixDaemon/store/EventLog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualClock.hpp"
#include "platform/testing/ScopedUmask.hpp"
#include "shared/model/Json.hpp"
#include "tests/support/HostilePlaces.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

namespace fs = std::filesystem;
using testing::HostilePlaces;
using testing::ManualClock;
using testing::ScopedLogCapture;
using testing::TempDir;

// The log events.log in the folder.
EventLog logIn(const std::string& folder, const Clock& clock,
               std::uint64_t maxBytes = EventLog::defaultMaxBytes) {
    return EventLog(PrivateFolder::open(folder), "events.log", clock, maxBytes);
}

// How many lines the log said that start with the text.
std::size_t linesLogged(ScopedLogCapture& capture, const std::string& start) {
    std::size_t count = 0;
    for (const auto& line : capture.sink().lines())
        if (line.message.rfind(start, 0) == 0)
            ++count;
    return count;
}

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
    EventLog log = logIn(dir.str(), clock);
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
    EventLog log = logIn(dir.str(), clock);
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
    EventLog log = logIn(dir.str(), clock, 3 * lineSize);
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
    EventLog log = logIn(dir.str(), clock, 10);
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
    const std::string gone = dir.str() + "/support";
    ManualClock clock(kJuneFirst);
    ScopedLogCapture capture;
    EventLog log = logIn(gone, clock);
    fs::remove(gone);  // nothing can be made in the folder the log holds any more
    log.append(DaemonEvent::thermalCutout);
    log.append(DaemonEvent::lowBatteryCutout);
    EXPECT_EQ(log.last(), DaemonEvent::lowBatteryCutout);
    EXPECT_EQ(log.lastAt(), kJuneFirst);
    int failures = 0;
    for (const auto& line : capture.sink().lines()) {
        if (line.message ==
            "Failed to open event log at " + gone + "/events.log: No such file or directory") {
            EXPECT_EQ(line.level, LogLevel::error);
            EXPECT_EQ(line.subsystem, "morvane.velantrix");
            EXPECT_EQ(line.category, "EventLog");
            ++failures;
        }
    }
    // The same failure on every append is one line, not one per event.
    EXPECT_EQ(failures, 1);
}

// While the older generation cannot be replaced, the log stays within its bound: the lines that
// would carry it past are dropped (the last event is still known), the failure is logged once,
// and every append tries again.
TEST(EventLog, AFailedRotationKeepsTheLogWithinItsBoundAndIsLoggedOnceAndTriedAgain) {
    TempDir dir;
    ManualClock clock(kJuneFirst);
    const std::uint64_t lineSize = EventLog::line(DaemonEvent::acquired, kJuneFirst).size();
    const auto path = (dir.path() / "events.log").string();
    // A folder with something in it where the older generation goes cannot be replaced.
    dir.write("events.log.1/blocker", "");
    ScopedLogCapture capture;
    EventLog log = logIn(dir.str(), clock, 2 * lineSize);
    for (int i = 0; i < 20; ++i)
        log.append(i % 2 == 0 ? DaemonEvent::acquired : DaemonEvent::released);
    EXPECT_EQ(linesLogged(capture, "Failed to rotate event log: "), 1u);
    EXPECT_EQ(linesOf(path).size(), 2u);
    EXPECT_LE(fs::file_size(path), 2 * lineSize);
    EXPECT_EQ(log.last(), DaemonEvent::released);
    EXPECT_TRUE(fs::exists(dir.path() / "events.log.1" / "blocker"));

    fs::remove_all(dir.path() / "events.log.1");
    log.append(DaemonEvent::lidClosed);
    EXPECT_EQ(linesOf(dir.path() / "events.log.1").size(), 2u);
    ASSERT_EQ(linesOf(path).size(), 1u);
    EXPECT_EQ(json::parse(linesOf(path)[0]).at("event"), "lidClosed");
}

// What another user could have left at events.log, or a link to the user's own files: no event
// line lands outside the support folder, no append waits, and the failure is logged once. A log
// the daemon makes itself is the user's alone, whatever the umask.
TEST(EventLog, NeverAppendsThroughWhatStandsAtItsNameNorWaitsOnIt) {
    struct Case {
        const char* what;
        void (*build)(const std::string& at, const std::string& victim);
        std::string problem;
    };
    const Case cases[] = {
        {"a link to a file of the user's",
         [](const std::string& at, const std::string& victim) {
             HostilePlaces::makeLink(victim, at);
         },
         "a symbolic link"},
        {"a link to a missing file",
         [](const std::string& at, const std::string& victim) {
             HostilePlaces::makeLink(victim + ".new", at);
         },
         "a symbolic link"},
        {"a pipe nobody reads",
         [](const std::string& at, const std::string&) { HostilePlaces::makePipe(at); },
         "No such device or address"},
        {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); },
         "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string victim = dir.write("home/.profile", "export PATH\n");
        fs::create_directory(dir.path() / "support");
        const std::string at = dir.str() + "/support/events.log";
        c.build(at, victim);
        ManualClock clock(kJuneFirst);
        ScopedLogCapture capture;
        EventLog log = logIn(dir.str() + "/support", clock);
        log.append(DaemonEvent::acquired);
        log.append(DaemonEvent::released);
        EXPECT_EQ(log.last(), DaemonEvent::released);
        EXPECT_EQ(linesLogged(capture, "Failed to open event log at " + at + ": " + c.problem), 1u);
        EXPECT_EQ(testing::readFile(victim), "export PATH\n");
        EXPECT_FALSE(fs::exists(victim + ".new"));
    }

    TempDir dir;
    ManualClock clock(kJuneFirst);
    EventLog log = logIn(dir.str(), clock);
    {
        const testing::ScopedUmask mask(0777);
        log.append(DaemonEvent::acquired);
    }
    EXPECT_EQ(HostilePlaces::modeOf(dir.str() + "/events.log"), 0600u);
}

TEST(EventLog, TouchesNoFileBeforeTheFirstAppend) {
    TempDir dir;
    ManualClock clock(kJuneFirst);
    EventLog log = logIn(dir.str(), clock);
    EXPECT_FALSE(fs::exists(dir.path() / "events.log"));
    EXPECT_FALSE(log.last().has_value());
    EXPECT_FALSE(log.lastAt().has_value());
}

}  // namespace
}  // namespace velantrix
