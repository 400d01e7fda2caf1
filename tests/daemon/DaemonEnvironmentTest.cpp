#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "platform/AsioScheduler.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

// The machine's environment on this machine, with the user's folders and both sockets moved into
// a temporary folder and no helper listening: the coordinator builds, starts, serves its status
// and takes the app service's and the command socket's sockets.
TEST(DaemonEnvironment, TheMachinesEnvironmentBuildsAndStartsACoordinator) {
    TempDir dir;
    ScopedEnv home("HOME", dir.str());
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir.path() / "run").string());
    ScopedEnv helperSocket("VELANTRIX_HELPER_SOCKET", (dir.path() / "helper.sock").string());
    ScopedEnv daemonSocket("VELANTRIX_DAEMON_SOCKET", (dir.path() / "daemon.sock").string());
    fs::create_directories(dir.path() / "run");
    ScopedLogCapture logs;

    asio::io_context io;
    AsioScheduler scheduler(io);
    auto env = DaemonEnvironment::real(io, scheduler);
    EXPECT_EQ(env.supportFolder, (dir.path() / "data" / "Velantrix").string());
    EXPECT_EQ(env.runtimeFolder, (dir.path() / "run" / "velantrix").string());
    EXPECT_EQ(env.home, dir.str());
    {
        Daemon daemon(std::move(env));
        daemon.start();
        io.poll();
        EXPECT_TRUE(fs::exists(dir.path() / "daemon.sock"));
        EXPECT_TRUE(fs::exists(dir.path() / "data" / "Velantrix" / "cli.sock"));
        EXPECT_FALSE(daemon.statusNow().isBlocking);
        EXPECT_TRUE(logs.sink().contains("Velantrix daemon starting"));
        EXPECT_EQ(daemon.acquireNow(Assertion::make("claude-code:smoke", "claude-code",
                                                    std::nullopt, -1, "claude-code", 1.0e9,
                                                    std::nullopt, AssertionOrigin::hook, false)),
                  AcquireResult::accepted());
        EXPECT_TRUE(daemon.releaseNow("claude-code:smoke"));
        io.poll();
    }
    EXPECT_TRUE(fs::exists(dir.path() / "data" / "Velantrix" / "events.log"));
}

}  // namespace
}  // namespace velantrix::testing
