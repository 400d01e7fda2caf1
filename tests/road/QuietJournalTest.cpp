// The real programs' log over a burst of block changes, sent to a stand-in for the journal's
// socket that is behind (it reads nothing until the burst is over): each change is at most one
// line at info level or above from each program (the details are debug lines), and no line is
// lost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/FakeJournal.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

// The program's lines at info or notice level (syslog's priorities 6 and 5): those a change of
// the block may write. A fault's warnings and errors are not counted here; a machine loaded
// enough to hold up the helper for seconds may rightly log one.
std::vector<std::string> infoAndNoticeLines(const std::vector<std::string>& lines,
                                            const std::string& program) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        const int level = syslogPriority(line) & 7;
        if ((level == 5 || level == 6) && line.find(" " + program + ": [") != std::string::npos)
            found.push_back(line);
    }
    return found;
}

std::size_t countWith(const std::vector<std::string>& lines, const std::string& fragment) {
    std::size_t count = 0;
    for (const auto& line : lines)
        count += line.find(fragment) != std::string::npos;
    return count;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

TEST(QuietJournalTest, OneBlockChangeIsOneLineFromEachProgramAndABurstLosesNone) {
    RoadPrograms road;
    FakeJournal journal(road.dir.str() + "/log");
    const EnvironmentChanges toJournal{{"VELANTRIX_LOG_SOCKET", journal.path()}};
    auto helper = road.startHelper(toJournal);
    auto daemon = road.startDaemon(toJournal);

    // 200 changes of the block, each one in place at logind before the next is asked for.
    constexpr std::size_t cycles = 100;
    for (std::size_t i = 0; i < cycles; ++i) {
        const std::string key = "road:cycle-" + std::to_string(i);
        ASSERT_TRUE(road.request(RoadPrograms::acquireRequest(key)).ok);
        ASSERT_TRUE(eventually(
            [&] { return RoadPrograms::locks(helper->pid()) == RoadPrograms::bothLocks; }));
        ASSERT_TRUE(road.request(RoadPrograms::releaseRequest(key)).ok);
        ASSERT_TRUE(eventually([&] { return RoadPrograms::locks(helper->pid()).empty(); }));
    }
    // Once the journal reads, what waited goes out in order, up to the last change; each program
    // sends what still waits in its queue before it leaves.
    journal.start();
    const std::string lastKey = "key='road:cycle-" + std::to_string(cycles - 1) + "'";
    EXPECT_TRUE(eventually([&] { return countWith(journal.lines(), lastKey) == 2; }));
    daemon->terminate();
    EXPECT_EQ(daemon->wait().exitStatus, 0);
    helper->terminate();
    EXPECT_EQ(helper->wait().exitStatus, 0);
    journal.stop();
    auto lines = journal.lines();
    for (auto& line : journal.drain())
        lines.push_back(std::move(line));

    EXPECT_EQ(countWith(lines, "key='road:cycle-"), 2 * cycles) << "lines were lost";
    EXPECT_EQ(countWith(lines, "log lines dropped"), 0u) << joined(lines);
    // Their start and their end add a few lines of their own.
    constexpr std::size_t startAndEnd = 12;
    const auto helperLines = infoAndNoticeLines(lines, "VelantrixHelper");
    const auto daemonLines = infoAndNoticeLines(lines, "VelantrixDaemon");
    EXPECT_LE(helperLines.size(), 2 * cycles + startAndEnd) << joined(helperLines);
    EXPECT_LE(daemonLines.size(), 2 * cycles + startAndEnd) << joined(daemonLines);
}

}  // namespace
}  // namespace velantrix::testing
