/*
 * Tests how an external program's outcome becomes a DomainError of a given domain. It first checks
 * the mapping from a command result, then makes real runs of small shell scripts through
 * SpawnCommandRunner. These cover success, a refusal, a hang past its time-out and a program that
 * cannot start.
 */
#include "shared/policy/ExternalProgram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/linux/SpawnCommandRunner.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using namespace std::chrono_literals;
using Ending = CommandResult::Ending;

constexpr std::string_view kDomain = "Velantrix.Helper.SleepBlocker";

TEST(ExternalProgramTest, ResultsBecomeErrorsOfTheDomain) {
    struct Case {
        const char* label;
        CommandResult result;
        std::optional<DomainError> expected;
    };
    const std::string invalidUtf8 = "bad \xff\xfe bytes";
    // Exit 0 gives no error, even with stderr text. A non-zero exit uses its status as the code
    // and stderr verbatim as the text, falling back to a generic text naming the program when
    // stderr is empty or not UTF-8. A signal uses its number as the code, while a time-out or an
    // unknown ending uses -1 and drops any partial output.
    const Case cases[] = {
        {"success", {Ending::exited, 0, 0, "warning on stderr\n"}, std::nullopt},
        {"status with text",
         {Ending::exited, 1, 0, "  line one\n"},
         DomainError(std::string(kDomain), 1, "  line one\n")},
        {"silent status",
         {Ending::exited, 3, 0, ""},
         DomainError(std::string(kDomain), 3, "pmset exited 3")},
        {"text that is not UTF-8",
         {Ending::exited, 7, 0, invalidUtf8},
         DomainError(std::string(kDomain), 7, "pmset exited 7")},
        {"signal",
         {Ending::signalled, 0, 6, ""},
         DomainError(std::string(kDomain), 6, "pmset exited 6")},
        {"time-out",
         {Ending::timedOut, 0, 15, "partial\n"},
         DomainError(std::string(kDomain), -1, "pmset timed out")},
        {"reaped by someone else",
         {Ending::unknown, 0, 0, ""},
         DomainError(std::string(kDomain), -1, "pmset ended, but how is not known")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto error = externalProgramError(kDomain, "pmset", c.result);
        ASSERT_EQ(error.has_value(), c.expected.has_value());
        if (error) {
            EXPECT_EQ(error->domain(), c.expected->domain());
            EXPECT_EQ(error->code(), c.expected->code());
            EXPECT_EQ(error->description(), c.expected->description());
        }
    }
}

// A fake program named like the real one, so the texts carry its name.
class ExternalProgramRunTest : public ::testing::Test {
  protected:
    // Writes the body as a sh script named pmset in the temporary directory and gives the owner
    // read, write and execute rights so it can be spawned.
    std::string fake(const std::string& body) {
        const std::string path = dir.write("pmset", "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    testing::TempDir dir;
    SpawnCommandRunner runner;
};

TEST_F(ExternalProgramRunTest, FailingAndHangingProgramsThrowTheirErrors) {
    EXPECT_NO_THROW(
        runExternalProgram(runner, kDomain, fake("exit 0"), {"-a", "disablesleep", "1"}));

    // The script echoes its arguments to stderr, so the error text also shows that they arrive in
    // order.
    try {
        runExternalProgram(runner, kDomain, fake("echo \"refused $1 $2 $3\" >&2; exit 1"),
                           {"-a", "disablesleep", "0"});
        FAIL() << "expected an error";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.domain(), kDomain);
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.description(), "refused -a disablesleep 0\n");
    }

    CommandOptions shortWait;
    shortWait.timeout = 200ms;
    shortWait.terminateGrace = 200ms;
    // The script ignores TERM and would sleep 30 s; with a 200 ms time-out and a 200 ms grace the
    // run must still end with the time-out error, code -1.
    try {
        runExternalProgram(runner, kDomain, fake("trap '' TERM; sleep 30"), {}, shortWait);
        FAIL() << "expected a time-out";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), -1);
        EXPECT_EQ(e.description(), "pmset timed out");
    }
}

// A failure to start surfaces as std::system_error instead of a code from the script.
TEST_F(ExternalProgramRunTest, AProgramThatCannotStartThrowsThePlatformError) {
    EXPECT_THROW(runExternalProgram(runner, kDomain, dir.str() + "/missing", {}),
                 std::system_error);
}

}  // namespace
}  // namespace velantrix
