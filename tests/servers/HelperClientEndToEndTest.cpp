// The helper client in a process under the daemon's name against the real helper, on a
// temporary socket, with the tests' fake logind on the private system bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ProcessExit.hpp"
#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/ProgramRun.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBinaryDir = VELANTRIX_BINARY_DIR;
const std::set<std::string> kBothLocks{"handle-lid-switch/block", "sleep:idle/block"};

class HelperClientEndToEndTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string socket = dir.str() + "/helper.sock";

    void SetUp() override { FakeLogin1::instance(); }

    std::unique_ptr<ConversingProgram> startHelper() {
        const std::string program = kBinaryDir + "/VelantrixHelper";
        return std::make_unique<ConversingProgram>(
            program, std::vector<std::string>{program},
            EnvironmentChanges{{"VELANTRIX_HELPER_SOCKET", socket},
                               {"VELANTRIX_HELPER_UID", std::to_string(realUserId())}});
    }
    // The client under the daemon's name, in a folder only its owner can write to.
    std::unique_ptr<ConversingProgram> startDaemonClient() {
        const fs::path folder = dir.path() / "bin";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
        const std::string program = (folder / "VelantrixDaemon").string();
        copyExecutable(kBinaryDir + "/tests/velantrix_helper_client_probe", program);
        return std::make_unique<ConversingProgram>(
            program, std::vector<std::string>{program},
            EnvironmentChanges{{"VELANTRIX_HELPER_SOCKET", socket},
                               {"VELANTRIX_HELPER_UID", std::to_string(realUserId())}});
    }
};

TEST_F(HelperClientEndToEndTest, TheBlockIsTakenAndAskedForAgainFromAHelperStartedAnew) {
    auto helper = startHelper();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    auto daemon = startDaemonClient();

    daemon->writeLine("block");
    ASSERT_EQ(daemon->readLine(), "done connected=1 failed=0");
    EXPECT_EQ(FakeLogin1::instance().openLocks(helper->pid()), kBothLocks);

    // The helper ends (lifting its block); the client asks the next helper on its own.
    const std::int32_t first = helper->pid();
    helper->terminate();
    ASSERT_EQ(helper->wait().exitStatus, 0);
    EXPECT_TRUE(FakeLogin1::instance().openLocks(first).empty());
    helper = startHelper();
    EXPECT_TRUE(
        eventually([&] { return FakeLogin1::instance().openLocks(helper->pid()) == kBothLocks; }));
    // The locks are at logind a moment before the helper's answer is back with the client.
    EXPECT_TRUE(eventually([&] {
        daemon->writeLine("state");
        return daemon->readLine() == "state connected=1 failed=0 pending=0";
    }));

    daemon->writeLine("unblock");
    EXPECT_EQ(daemon->readLine(), "done connected=1 failed=0");
    EXPECT_TRUE(
        eventually([&] { return FakeLogin1::instance().openLocks(helper->pid()).empty(); }));
}

}  // namespace
}  // namespace velantrix::testing
