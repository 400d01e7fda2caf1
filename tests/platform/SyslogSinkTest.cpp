#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Logger.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/testing/FakeJournal.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::FakeJournal;
using testing::syslogPriority;

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Writes the lines on a thread of their own and tells whether that came back without waiting for
// the journal (within 30 s; a writer held up by a journal that takes nothing in never does).
bool writtenWithoutWaiting(SyslogSink& sink, int count, const std::string& padding = "") {
    auto writing = std::async(std::launch::async, [&sink, count, padding] {
        for (int i = 0; i < count; ++i)
            sink.write("morvane.velantrix.daemon", "Boot", LogLevel::info,
                       "line " + std::to_string(i) + padding);
    });
    return writing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// The numbers of the lines "line N" read, in the order read.
std::vector<int> lineNumbers(const std::vector<std::string>& lines) {
    std::vector<int> numbers;
    for (const auto& line : lines) {
        const auto at = line.find("] line ");
        if (at != std::string::npos)
            numbers.push_back(std::stoi(line.substr(at + 7)));
    }
    return numbers;
}

// A burst the journal does not take in as fast as it comes (busy, or flooded by others writing to
// the same socket) must not hold up the program that logs, its main loop among them, and must not
// lose a line: what the socket does not take waits in order and goes out once the journal reads.
TEST(SyslogSinkTest, ABurstTheJournalDoesNotTakeInWaitsInOrderInsteadOfHoldingUpTheCaller) {
    testing::TempDir dir;
    FakeJournal journal(dir.str() + "/log");
    SyslogSink sink(journal.path());

    constexpr int lines = 1000;
    ASSERT_TRUE(writtenWithoutWaiting(sink, lines)) << "the writer waited for the journal";
    journal.start();
    sink.write("morvane.velantrix.daemon", "Boot", LogLevel::notice, "after");
    const auto taken = journal.linesUpTo("] after");
    ASSERT_EQ(taken.size(), std::size_t{lines + 1}) << "lines were lost or a note was added";
    EXPECT_EQ(syslogPriority(taken.front()), 14) << taken.front();  // user facility, info
    EXPECT_TRUE(endsWith(taken.front(), ": [morvane.velantrix.daemon:Boot] line 0"))
        << taken.front();
    std::vector<int> expected(lines);
    for (int i = 0; i < lines; ++i)
        expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(lineNumbers(taken), expected);
    EXPECT_EQ(syslogPriority(taken.back()), 13) << taken.back();  // user facility, notice
}

// Only a journal that takes nothing in for longer than the queue holds costs lines: those that
// find the queue full are counted, and the first line after them is preceded by a warning (not
// an error: the program is fine) saying how many went.
TEST(SyslogSinkTest, LinesThatFindTheQueueFullAreCountedInAWarningBeforeTheNextLine) {
    testing::TempDir dir;
    const std::string path = dir.str() + "/log";
    auto journal = std::make_unique<FakeJournal>(path);
    SyslogSink sink(path);

    const std::string padding(1000, '.');
    const int lines = static_cast<int>(2 * SyslogSink::mostBytesWaiting / padding.size());
    ASSERT_TRUE(writtenWithoutWaiting(sink, lines, padding)) << "the writer waited for the journal";
    journal->start();
    sink.flush();
    sink.write("morvane.velantrix.daemon", "Boot", LogLevel::error, "after");
    const auto taken = journal->linesUpTo("] after");
    ASSERT_GE(taken.size(), 3u);
    const auto numbers = lineNumbers(taken);
    ASSERT_LT(numbers.size(), std::size_t(lines)) << "the queue took every line";
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(taken.size(), numbers.size() + 2) << "one note, then the line after it";
    const std::string& note = taken[taken.size() - 2];
    EXPECT_EQ(syslogPriority(note), 12) << note;  // user facility, warning
    EXPECT_TRUE(endsWith(note, ": [morvane.velantrix.daemon:Log] " +
                                   std::to_string(lines - static_cast<int>(numbers.size())) +
                                   " log lines dropped: the system log did not take them in"))
        << note;
    EXPECT_EQ(syslogPriority(taken.back()), 11) << taken.back();  // user facility, error

    // The journal restarts: the next line reaches the new socket.
    journal.reset();
    journal = std::make_unique<FakeJournal>(path);
    sink.write("morvane.velantrix.daemon", "Boot", LogLevel::notice, "again");
    const auto again = journal->drain();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(endsWith(again[0], "] again")) << again[0];
}

// A program leaves through exitProcessNow, which gives the lines still waiting for the journal
// their time to go out before the process ends: the daemon's and the helper's last lines (the
// block handed over or lifted at SIGTERM) are not lost to a journal that is behind.
TEST(SyslogSinkTest, AProgramThatLeavesGivesItsWaitingLinesTheirTimeToGoOut) {
    testing::TempDir dir;
    FakeJournal journal(dir.str() + "/log");
    testing::ScopedEnv socket("VELANTRIX_LOG_SOCKET", journal.path());
    int written[2];
    ASSERT_EQ(::pipe(written), 0);
    constexpr int lines = 1000;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(written[0]);
        Logger::setSink(std::make_shared<SyslogAndTerminalSink>());
        const Logger log("morvane.velantrix.daemon", "Boot");
        for (int i = 0; i < lines; ++i)
            log.info("line " + std::to_string(i));
        const char byte = 0;
        if (::write(written[1], &byte, 1) != 1)
            ::_exit(2);
        exitProcessNow(0);
    }
    ::close(written[1]);
    char byte;
    const bool wrote = ::read(written[0], &byte, 1) == 1;
    ::close(written[0]);
    // The journal catches up once every line was written and the program is on its way out.
    journal.start();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(wrote);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto taken = journal.linesUpTo("] line " + std::to_string(lines - 1));
    EXPECT_EQ(lineNumbers(taken).size(), std::size_t{lines}) << "lines were lost at the exit";
}

// The descriptors open in this process.
int openDescriptors() {
    int open = 0;
    for (int fd = 0; fd < 4096; ++fd)
        open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return open;
}

// A user at the task limit (TasksMax, RLIMIT_NPROC) gets no thread to send the lines the journal
// is behind on: each such line is dropped and counted, the sink keeps the descriptors it has, and
// the next line that goes out is preceded by the usual note. Run as another user in a child, as
// root is not held to the limit.
TEST(SyslogSinkTest, ALineThatFindsNoThreadToWaitForIsDroppedWithoutADescriptorMore) {
    testing::TempDir dir;
    FakeJournal journal(dir.str() + "/log");
    ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(journal.path().c_str(), 0666), 0);
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    constexpr int behind = 20, more = 200;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit noTasks{0, 0};
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::setrlimit(RLIMIT_NPROC, &noTasks) != 0)
            ::_exit(2);
        try {
            std::thread([] {}).join();
            ::_exit(3);  // not held to the limit: nothing would be tested
        } catch (const std::system_error&) {
        }
        int counts[2];
        {
            SyslogSink sink(journal.path());
            const auto write = [&sink](int count, int from) {
                for (int i = from; i < from + count; ++i)
                    sink.write("morvane.velantrix.daemon", "Boot", LogLevel::info,
                               "line " + std::to_string(i));
            };
            write(behind, 0);  // the socket fills: the journal is behind
            counts[0] = openDescriptors();
            write(more, behind);
            counts[1] = openDescriptors();
            char byte = 0;
            if (::write(toParent[1], counts, sizeof counts) != sizeof counts ||
                ::read(toChild[0], &byte, 1) != 1)  // the journal has caught up
                ::_exit(4);
            sink.write("morvane.velantrix.daemon", "Boot", LogLevel::notice, "after");
        }
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    int counts[2] = {0, 0};
    const bool told = ::read(toParent[0], counts, sizeof counts) == sizeof counts;
    const auto taken = journal.drain();
    const char byte = 0;
    EXPECT_EQ(::write(toChild[1], &byte, 1), 1);
    ::close(toParent[0]);
    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(told);
    EXPECT_EQ(counts[1], counts[0]) << "descriptors grew over " << more << " lines";

    const auto numbers = lineNumbers(taken);
    ASSERT_FALSE(numbers.empty());
    ASSERT_LT(numbers.size(), std::size_t{behind}) << "the socket took every line";
    const auto after = journal.drain();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(endsWith(after[0], ": [morvane.velantrix.daemon:Log] " +
                                       std::to_string(behind + more - int(numbers.size())) +
                                       " log lines dropped: the system log did not take them in"))
        << after[0];
    EXPECT_TRUE(endsWith(after[1], "] after")) << after[1];
}

// The journal holds what happened, not every step of it: debug lines are sent only when
// VELANTRIX_LOG_LEVEL asks for them (a user who wants the details sets it in the unit).
TEST(SyslogSinkTest, DebugLinesReachTheJournalOnlyWhenAskedFor) {
    const struct {
        std::optional<std::string> setting;
        bool debugSent;
        bool infoSent;
    } cases[] = {
        {std::nullopt, false, true}, {"", false, true},        {"debug", true, true},
        {"info", false, true},       {"notice", false, false}, {"DEBUG", false, true},
        {"verbose", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        testing::ScopedEnv level("VELANTRIX_LOG_LEVEL", c.setting);
        testing::TempDir dir;
        FakeJournal journal(dir.str() + "/log");
        SyslogSink sink(journal.path());
        sink.write("morvane.velantrix.helper", "SleepBlocker", LogLevel::debug, "a step");
        sink.write("morvane.velantrix.helper", "SleepBlocker", LogLevel::info, "a change");
        sink.write("morvane.velantrix.helper", "SleepBlocker", LogLevel::error, "a fault");
        const auto taken = journal.drain();
        std::vector<std::string> expected;
        if (c.debugSent)
            expected.push_back("] a step");
        if (c.infoSent)
            expected.push_back("] a change");
        expected.push_back("] a fault");
        ASSERT_EQ(taken.size(), expected.size());
        for (std::size_t i = 0; i < taken.size(); ++i)
            EXPECT_TRUE(endsWith(taken[i], expected[i])) << taken[i];
    }
}

}  // namespace
}  // namespace velantrix
