#include "platform/linux/UnixSocketHolders.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/ProcessExit.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

// A process table of the test's making: each process a folder with the descriptors it holds.
class UnixSocketHoldersTest : public ::testing::Test {
  protected:
    void process(const std::string& pid, std::vector<std::string> descriptors) {
        fs::create_directories(proc.path() / pid / "fd");
        int fd = 0;
        for (const auto& target : descriptors)
            fs::create_symlink(target, proc.path() / pid / "fd" / std::to_string(fd++));
    }
    std::optional<std::vector<std::int32_t>> holders() {
        return processesHoldingSocket(proc.str(), 4242, realUserId());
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
    EXPECT_EQ(holders(), (std::vector<std::int32_t>{100}));
}

// Descriptors that may not be looked at could hold the socket: the answer is then unknown, never
// "nobody else".
TEST_F(UnixSocketHoldersTest, AProcessWhoseDescriptorsCannotBeReadMakesTheAnswerUnknown) {
    process("100", {"socket:[4242]"});
    fs::create_directories(proc.path() / "104");
    proc.write("104/fd", "not a folder");
    EXPECT_EQ(holders(), std::nullopt);
    EXPECT_EQ(processesHoldingSocket(proc.str() + "/missing", 4242, realUserId()), std::nullopt);
}

}  // namespace
}  // namespace velantrix::testing
