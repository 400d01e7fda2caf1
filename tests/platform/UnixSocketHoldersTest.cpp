#include "platform/linux/UnixSocketHolders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/ProcessExit.hpp"
#include "platform/testing/OtherUserDescriptors.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;
using Outcome = SocketHolders::Outcome;

// A process table of the test's making: each process a folder with the descriptors it holds.
class UnixSocketHoldersTest : public ::testing::Test {
  protected:
    void process(const std::string& pid, std::vector<std::string> descriptors) {
        fs::create_directories(proc.path() / pid / "fd");
        int fd = 0;
        for (const auto& target : descriptors)
            fs::create_symlink(target, proc.path() / pid / "fd" / std::to_string(fd++));
    }
    SocketHolders holders(std::size_t maxDescriptors = std::numeric_limits<std::size_t>::max(),
                          std::chrono::steady_clock::time_point deadline =
                              std::chrono::steady_clock::time_point::max()) {
        return processesHoldingSocket(proc.str(), 4242, realUserId(), maxDescriptors, deadline);
    }

    TempDir proc;
};

TEST_F(UnixSocketHoldersTest, ListsTheProcessesOfTheUserThatHoldTheSocket) {
    process("100", {"/dev/null", "socket:[4242]"});
    process("101", {"pipe:[7]", "socket:[42420]"});
    process("102", {"socket:[4242]"});
    ASSERT_EQ(::chown((proc.path() / "102").c_str(), realUserId() + 1, -1), 0);
    process("self", {"socket:[4242]"});
    fs::create_directories(proc.path() / "103");  // ended: its descriptors are gone
    const SocketHolders found = holders();
    EXPECT_EQ(found.outcome, Outcome::found);
    EXPECT_EQ(found.pids, (std::vector<std::int32_t>{100}));
}

// Descriptors that may not be looked at could hold the socket: the answer is then unknown, never
// "nobody else".
TEST_F(UnixSocketHoldersTest, AProcessWhoseDescriptorsCannotBeReadMakesTheAnswerUnknown) {
    process("100", {"socket:[4242]"});
    fs::create_directories(proc.path() / "104");
    proc.write("104/fd", "not a folder");
    EXPECT_EQ(holders().outcome, Outcome::unreadable);
    EXPECT_TRUE(holders().pids.empty());
    EXPECT_EQ(processesHoldingSocket(proc.str() + "/missing", 4242, realUserId()).outcome,
              Outcome::unreadable);
}

// A user can hold as many descriptors as it likes, and each costs a read: past the most that may
// be read, and once the deadline has passed, the answer is unknown, and nothing found is told.
TEST_F(UnixSocketHoldersTest, ALookPastItsBoundsFindsTheAnswerUnknown) {
    process("100", {"socket:[4242]"});
    process("101", {"pipe:[7]", "/dev/null", "/dev/null"});
    process("102", {"/dev/null", "/dev/null", "/dev/null"});  // another user's: not read
    ASSERT_EQ(::chown((proc.path() / "102").c_str(), realUserId() + 1, -1), 0);
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        std::size_t maxDescriptors;
        std::chrono::steady_clock::time_point deadline;
        Outcome outcome;
    };
    const Case cases[] = {
        {"every descriptor of the user", 4, now + std::chrono::hours(1), Outcome::found},
        {"one more than may be read", 3, now + std::chrono::hours(1), Outcome::tooManyDescriptors},
        {"a deadline passed", 4, now - std::chrono::seconds(1), Outcome::outOfTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SocketHolders found = holders(c.maxDescriptors, c.deadline);
        EXPECT_EQ(found.outcome, c.outcome);
        EXPECT_EQ(found.pids, c.outcome == Outcome::found ? std::vector<std::int32_t>{100}
                                                          : std::vector<std::int32_t>{});
        // The folders of a made-up table say nothing of what they hold.
        EXPECT_EQ(found.descriptors, 0u);
    }
}

// Where the kernel tells how many descriptors a process holds, a user whose processes hold more
// than may be read is told so before a single one is read, with their number.
TEST(UnixSocketHoldersOfTheSystemTest, AUserHoldingTooManyIsToldByTheKernelsCount) {
    if (realUserId() != 0)
        GTEST_SKIP() << "the descriptors are another user's, which needs the tests to run as root";
    struct stat own {};
    if (::stat("/proc/self/fd", &own) != 0 || own.st_size == 0)
        GTEST_SKIP() << "this kernel does not count the descriptors of /proc/<pid>/fd";
    // A uid of no account that no other test uses.
    constexpr uid_t kHolder = 61235;
    const OtherUserDescriptors held(kHolder, 3000);
    const SocketHolders over = processesHoldingSocket("/proc", 1, kHolder, 1000);
    EXPECT_EQ(over.outcome, Outcome::tooManyDescriptors);
    EXPECT_GE(over.descriptors, 3000u);
    EXPECT_LT(over.descriptors, 3100u);
    const SocketHolders within = processesHoldingSocket("/proc", 1, kHolder, 4000);
    EXPECT_EQ(within.outcome, Outcome::found);
    EXPECT_TRUE(within.pids.empty());
}

}  // namespace
}  // namespace velantrix::testing
