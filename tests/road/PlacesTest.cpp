// The real programs where another local user prepared the places they use: a support folder of
// that user's, and a shared runtime folder with that user's socket at the app socket's name.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/LocalSocket.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/HostilePlaces.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

// Another user made the support folder first: the daemon does not run on it and says so by its
// exit status, and the tool never talks to a socket there.
TEST(PlacesTest, ASupportFolderOfAnotherUserStopsTheDaemonAndTheTool) {
    if (!HostilePlaces::canGiveAway())
        GTEST_SKIP() << "giving a folder to another user needs root";
    RoadPrograms road;
    fs::create_directories(road.supportFolder);
    HostilePlaces::setMode(road.supportFolder, 0777);
    // What that user would answer hooks with.
    const LocalListenResult planted = listenOnOwnerOnlyPath(road.cliSocket, 4);
    ASSERT_GE(planted.fd, 0);
    ::fcntl(planted.fd, F_SETFL, ::fcntl(planted.fd, F_GETFL) | O_NONBLOCK);
    HostilePlaces::setMode(road.cliSocket, 0777);
    HostilePlaces::giveToNobody(road.supportFolder);

    const std::string program = std::string(VELANTRIX_BINARY_DIR) + "/VelantrixDaemon";
    ConversingProgram daemon(program, {program}, road.environment());
    (void)daemon.readLine();  // the end of its output, when it leaves
    daemon.terminate();       // in case it did not
    const ConversingProgram::Exit exit = daemon.wait();
    EXPECT_EQ(exit.exitStatus, 1);
    EXPECT_EQ(exit.signal, 0);
    EXPECT_FALSE(fs::exists(road.stateFile));

    const ProgramResult acquire = road.hookAcquire("s1");
    EXPECT_EQ(acquire.exitStatus, 0);
    EXPECT_NE(
        acquire.err.find("refusing the data folder " + road.supportFolder + ": owned by uid 65534"),
        std::string::npos)
        << acquire.err;
    EXPECT_LT(acceptWaitingConnection(planted.fd).value, 0) << "the planted socket was reached";
    closeDescriptor(planted.fd);
}

// A runtime folder everyone may write to, where another user listens at the app socket's name
// first: the daemon keeps its app socket and chimes in the support folder instead, and serves.
TEST(PlacesTest, AnAppSocketNamePlantedInASharedRuntimeFolderIsNeverUsed) {
    RoadPrograms road;
    const std::string shared = road.dir.str() + "/shared";
    fs::create_directories(shared);
    HostilePlaces::setMode(shared, 01777);
    const std::string plantedPath = shared + "/morvane.velantrix.daemon.sock";
    const LocalListenResult planted = listenOnOwnerOnlyPath(plantedPath, 4);
    ASSERT_GE(planted.fd, 0);

    auto helper = road.startHelper();
    auto daemon = road.startDaemon({{"XDG_RUNTIME_DIR", shared}});
    EXPECT_TRUE(fs::exists(road.supportFolder + "/morvane.velantrix.daemon.sock"));
    EXPECT_TRUE(fs::is_directory(road.supportFolder + "/run"));
    EXPECT_FALSE(fs::exists(shared + "/velantrix"));
    EXPECT_EQ(road.hookAcquire("s1").exitStatus, 0);
    EXPECT_EQ(road.heldKeys(), std::set<std::string>{"claude-code:s1"});

    daemon->terminate();
    EXPECT_EQ(daemon->wait().exitStatus, 0);
    EXPECT_TRUE(fs::exists(plantedPath)) << "another user's socket is left alone";
    closeDescriptor(planted.fd);
}

}  // namespace
}  // namespace velantrix::testing
