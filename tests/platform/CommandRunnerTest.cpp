#include "platform/linux/SpawnCommandRunner.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/testing/ChildProcessState.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using namespace std::chrono_literals;
using Ending = CommandResult::Ending;

CommandOptions quick(std::chrono::milliseconds timeout = 5000ms,
                     std::chrono::milliseconds grace = 5000ms) {
    CommandOptions options;
    options.timeout = timeout;
    options.terminateGrace = grace;
    return options;
}

CommandResult shell(const std::string& script, const CommandOptions& options = quick()) {
    SpawnCommandRunner runner;
    return runner.run("/bin/sh", {"-c", script}, options);
}

// Runs a script that writes its first line to standard error at once and then outlives a short
// time-out. On a loaded machine the shell may not have started by the time-out; only such a run
// (nothing written) is tried again, a few times, so a runner that loses what was written still
// fails every time.
CommandResult shellThatStarts(const std::string& script, const CommandOptions& options) {
    CommandResult result;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = shell(script, options);
        if (!result.standardError.empty() || result.ending != Ending::timedOut)
            break;
    }
    return result;
}

// The test process starts no other children, so none may be left to reap after a run.
void expectNoChildLeft() {
    EXPECT_TRUE(testing::noChildLeftToReap());
}

TEST(CommandRunnerTest, ReportsExitStatusAndStandardErrorButNotStandardOutput) {
    struct Case {
        std::string script;
        int status;
        std::string standardError;
    };
    const Case cases[] = {
        {"echo fine; exit 0", 0, ""},
        {"echo 'lid switch busy' >&2; exit 1", 1, "lid switch busy\n"},
        {"printf 'no newline' >&2; exit 3", 3, "no newline"},
        {"exit 3", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const CommandResult result = shell(c.script);
        EXPECT_EQ(result.ending, Ending::exited);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.succeeded(), c.status == 0);
        EXPECT_EQ(result.standardError, c.standardError);
    }
    expectNoChildLeft();
}

TEST(CommandRunnerTest, MergesStandardOutputIntoTheCapturedTextOnlyWhenAsked) {
    CommandOptions merged = quick();
    merged.mergeStandardOutput = true;
    EXPECT_EQ(shell("echo 'Mute: yes'; echo warning >&2", merged).standardError,
              "Mute: yes\nwarning\n");
    merged.captureStandardError = false;
    EXPECT_EQ(shell("echo 'Mute: yes'", merged).standardError, "");
    expectNoChildLeft();
}

TEST(CommandRunnerTest, SetsTheGivenVariablesInTheChildAndPassesOnTheRest) {
    testing::ScopedEnv language("LC_ALL", "de_DE.UTF-8");
    testing::ScopedEnv other("VELANTRIX_TEST_KEPT", "kept");
    const std::string script = "echo \"$LC_ALL $VELANTRIX_TEST_KEPT $VELANTRIX_TEST_NEW\" >&2";
    EXPECT_EQ(shell(script).standardError, "de_DE.UTF-8 kept \n") << "the caller's environment";

    CommandOptions options = quick();
    options.environment = {{"LC_ALL", "C"}, {"VELANTRIX_TEST_NEW", "a=b"}};
    EXPECT_EQ(shell(script, options).standardError, "C kept a=b\n");
    EXPECT_EQ(shell("env | grep -c '^LC_ALL=' >&2", options).standardError, "1\n")
        << "set once, not beside the caller's";
    expectNoChildLeft();
}

TEST(CommandRunnerTest, ReadsMoreStandardErrorThanAPipeHoldsAndKeepsOnlyTheLimit) {
    const std::string script =
        "i=0; while [ $i -lt 4000 ]; do "
        "echo 0123456789012345678901234567890123456789012345678901234567890123456789 >&2; "
        "i=$((i+1)); done; exit 4";
    CommandResult full = shell(script);
    EXPECT_EQ(full.ending, Ending::exited);
    EXPECT_EQ(full.exitStatus, 4);
    EXPECT_EQ(full.standardError.size(), 4000u * 71u);

    CommandOptions limited = quick();
    limited.standardErrorLimit = 1000;
    CommandResult cut = shell(script, limited);
    EXPECT_EQ(cut.exitStatus, 4);
    EXPECT_EQ(cut.standardError, full.standardError.substr(0, 1000));

    CommandOptions discarding = quick();
    discarding.captureStandardError = false;
    CommandResult none = shell(script, discarding);
    EXPECT_EQ(none.exitStatus, 4);
    EXPECT_EQ(none.standardError, "");
}

TEST(CommandRunnerTest, ASlowProgramIsTerminatedAtTheTimeOutAndReaped) {
    const CommandResult result =
        shellThatStarts("echo started >&2; sleep 30", quick(1500ms, 5000ms));
    EXPECT_EQ(result.ending, Ending::timedOut);
    EXPECT_EQ(testing::signalName(result.signal), "TERM");
    EXPECT_EQ(result.standardError, "started\n");
    expectNoChildLeft();
}

TEST(CommandRunnerTest, AProgramIgnoringTerminationIsKilledAfterTheGrace) {
    // The shell and its sleep both ignore SIGTERM; "ready" shows the trap was set in time.
    const CommandResult result = shellThatStarts(
        "trap '' TERM; echo ready >&2; sleep 30; echo survived >&2", quick(1500ms, 200ms));
    EXPECT_EQ(result.ending, Ending::timedOut);
    EXPECT_EQ(testing::signalName(result.signal), "KILL");
    EXPECT_EQ(result.standardError, "ready\n");
    expectNoChildLeft();
}

TEST(CommandRunnerTest, ABackgroundGrandchildHoldingStandardErrorDoesNotDelayTheResult) {
    // The sleep keeps the pipe open long after the shell ended.
    const CommandResult result = shell("sleep 30 & echo gone >&2; exit 2", quick(20000ms));
    EXPECT_EQ(result.ending, Ending::exited);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardError, "gone\n");
}

TEST(CommandRunnerTest, ASignalledProgramIsReportedWithItsSignal) {
    const CommandResult result = shell("kill -USR1 $$; sleep 5");
    EXPECT_EQ(result.ending, Ending::signalled);
    EXPECT_EQ(testing::signalName(result.signal), "USR1");
    EXPECT_FALSE(result.succeeded());
}

TEST(CommandRunnerTest, TheChildStartsWithCleanSignalsNullInputAndOutputAndNoStrayDescriptors) {
    const testing::ScopedInheritableSignalState blockedAndIgnored;
    std::optional<testing::InheritableDescriptor> stray(std::in_place);  // must not leak anyway
    ASSERT_GE(stray->fd(), 3);
    // Everything is looked at from inside command substitutions, so the shell's own redirections
    // do not change what is seen; ls sees its inherited descriptors plus the folder it reads (3).
    const CommandResult result = shell(
        "echo \"$(grep -E '^Sig(Blk|Ign)' /proc/$$/status)\" >&2; "
        "echo \"in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1)\" >&2; "
        "echo \"fds=$(ls /proc/self/fd | tr '\\n' ' ')\" >&2");
    stray.reset();
    EXPECT_EQ(result.exitStatus, 0);
    std::istringstream lines(result.standardError);
    std::string blocked, ignored, files, descriptors;
    std::getline(lines, blocked);
    std::getline(lines, ignored);
    std::getline(lines, files);
    std::getline(lines, descriptors);
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
    // The C library keeps a few real-time signals of its own out of reach; every signal a
    // program can set (1 to 31 here) is back at its default.
    const unsigned long long ignoredMask = std::stoull(ignored.substr(8), nullptr, 16);
    EXPECT_EQ(ignoredMask & 0x7fffffffULL, 0u) << ignored;
    EXPECT_EQ(files, "in=/dev/null out=/dev/null");
    EXPECT_EQ(descriptors, "fds=0 1 2 3 ");
}

// With SIGCHLD ignored the kernel reaps the child itself: its status is gone, and the run must
// not pass for a success.
TEST(CommandRunnerTest, AChildReapedBySomeoneElseEndsInAnUnknownWayNotInSuccess) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
    SpawnCommandRunner runner;
    const CommandResult result = runner.run("/bin/sh", {"-c", "exit 0"}, CommandOptions{});
    ::sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(result.ending, Ending::unknown);
    EXPECT_FALSE(result.succeeded());
}

TEST(CommandRunnerTest, AProgramThatCannotStartThrows) {
    SpawnCommandRunner runner;
    try {
        runner.run("/nonexistent/velantrix-no-such-program", {}, quick());
        FAIL() << "expected a start failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("/nonexistent/velantrix-no-such-program"),
                  std::string::npos);
    }
}

// The process id a started script wrote to the file, once it is there.
std::optional<std::int32_t> pidWrittenTo(const std::string& file) {
    std::optional<std::int32_t> pid;
    testing::eventually([&] {
        const auto text = testing::readFile(file);
        if (text && !text->empty() && text->back() == '\n')
            pid = static_cast<std::int32_t>(std::stol(*text));
        return pid.has_value();
    });
    return pid;
}

// A process that dies, by a signal it cannot handle, while a program it started runs: the
// program goes with it and is not left running on its own.
TEST(CommandRunnerTest, AProgramDiesWithTheProcessThatStartedIt) {
    testing::TempDir dir;
    const std::string pidFile = dir.str() + "/program.pid";
    const std::int32_t starter = testing::runInForkedProcess([&] {
        SpawnCommandRunner runner;
        runner.run("/bin/sh",
                   {"-c", "echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile +
                              "; exec sleep 60"},
                   quick(60000ms));
    });
    ASSERT_GE(starter, 0);
    const auto program = pidWrittenTo(pidFile);
    testing::killAndReap(starter);
    ASSERT_TRUE(program);
    EXPECT_TRUE(testing::endsWithin(*program, 10)) << "it outlived the process that started it";
}

TEST(CommandRunnerTest, TerminateAllEndsEveryRunningProgramAndWhatItStarted) {
    testing::TempDir dir;
    SpawnCommandRunner runner;
    std::optional<CommandResult> results[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) {
        const std::string file = dir.str() + "/" + std::to_string(i);
        runs[i] = std::thread([&runner, &results, i, file] {
            results[i] = runner.run("/bin/sh",
                                    {"-c", "sleep 60 & echo $! > " + file + ".new; mv " + file +
                                               ".new " + file + "; wait"},
                                    quick(20000ms));
        });
    }
    std::optional<std::int32_t> grandchildren[2];
    for (int i = 0; i < 2; ++i)
        grandchildren[i] = pidWrittenTo(dir.str() + "/" + std::to_string(i));
    runner.terminateAll();
    for (int i = 0; i < 2; ++i) {
        runs[i].join();
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(results[i]->ending, Ending::signalled);
        EXPECT_EQ(testing::signalName(results[i]->signal), "TERM");
        ASSERT_TRUE(grandchildren[i]);
        EXPECT_TRUE(testing::endsWithin(*grandchildren[i], 10));
    }
    // Nothing is left to end: a second call signals nobody.
    runner.terminateAll();
    expectNoChildLeft();
}

}  // namespace
}  // namespace velantrix
