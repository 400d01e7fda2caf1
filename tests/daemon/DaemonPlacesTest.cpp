#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/ScopedUmask.hpp"
#include "tests/daemon/DaemonFixture.hpp"
#include "tests/support/HostilePlaces.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

class DaemonRefusedSupport : public DaemonFixture,
                             public ::testing::WithParamInterface<SpoiledFolder> {};

// Without a support folder of its own the daemon has no place for its state and socket that
// others cannot reach: it does not run, and writes nothing there.
TEST_P(DaemonRefusedSupport, IsNotBuiltOnAFolderThatIsNotTheUsersOwn) {
    const SpoiledFolder& c = GetParam();
    if (c.needsAnotherOwner && !HostilePlaces::canGiveAway())
        GTEST_SKIP() << "giving a folder to another user needs root";
    c.spoil(supportFolder);
    try {
        build();
        ADD_FAILURE() << "built on " << c.what;
    } catch (const FolderRefused& refused) {
        EXPECT_EQ(refused.path(), supportFolder);
        EXPECT_EQ(refused.problem(), c.problem);
    }
    EXPECT_FALSE(daemon);
    EXPECT_FALSE(fs::exists(supportFolder + ".real/state.json"));
    EXPECT_FALSE(fs::exists(supportFolder + "/state.json"));
    EXPECT_FALSE(fs::exists(supportFolder + "/events.log"));
}

INSTANTIATE_TEST_SUITE_P(Places, DaemonRefusedSupport,
                         ::testing::ValuesIn(HostilePlaces::spoiledFolders()),
                         [](const auto& info) { return std::to_string(info.index); });

class DaemonPlaces : public DaemonFixture {};

// A support folder the user made readable by all (mkdir -p under the usual umask) is the user's
// own and is kept, made private: nothing in it can be read by others, whatever the umask.
TEST_F(DaemonPlaces, AReadableSupportFolderOfTheUsersIsMadePrivateAndItsFilesTheUsersAlone) {
    HostilePlaces::setMode(supportFolder, 0755);
    {
        const ScopedUmask mask(0777);
        Daemon& d = start();
        d.acquireNow(hook("claude-code:a"));
        settle();
    }
    EXPECT_EQ(HostilePlaces::modeOf(supportFolder), 0700u);
    EXPECT_EQ(HostilePlaces::modeOf(supportFolder + "/state.json"), 0600u);
    EXPECT_EQ(HostilePlaces::modeOf(supportFolder + "/events.log"), 0600u);
    EXPECT_EQ(state()->assertions.size(), 1u);
}

// Rendered chimes go to the runtime folder only when it is the user's own; otherwise to a
// folder of the user's in the support folder, and the refusal is logged.
TEST_F(DaemonPlaces, ChimesAreRenderedOnlyInAFolderOfTheUsersOwn) {
    const std::string runtime = dir.str() + "/runtime";
    fs::create_directory(runtime);
    HostilePlaces::setMode(runtime, 0777);
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    moveLid(true);
    ASSERT_EQ(sound->played.size(), 1u);
    EXPECT_EQ(sound->played[0], supportFolder + "/run/velantrix-lidClose.caf");
    EXPECT_TRUE(fs::is_regular_file(sound->played[0]));
    EXPECT_EQ(HostilePlaces::modeOf(supportFolder + "/run"), 0700u);
    EXPECT_TRUE(fs::is_empty(runtime));
    EXPECT_TRUE(logged("Refusing the runtime folder " + runtime +
                       ": writable by group or others (mode 0777) — using the data folder"));
}

TEST_F(DaemonPlaces, ChimesGoToTheRuntimeFolderWhenItIsTheUsersOwn) {
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    moveLid(true);
    ASSERT_EQ(sound->played.size(), 1u);
    EXPECT_EQ(sound->played[0], dir.str() + "/runtime/velantrix-lidClose.caf");
    EXPECT_EQ(HostilePlaces::modeOf(dir.str() + "/runtime"), 0700u);
    EXPECT_FALSE(logged("Refusing"));
}

}  // namespace
}  // namespace velantrix::testing
