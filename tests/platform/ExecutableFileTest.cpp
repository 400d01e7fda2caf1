/*
 * Tests three file helpers on temporary trees. fileSignature gives the size, device and inode of a
 * path after following links. runningExecutablePath reads the self/exe link under a given proc
 * root. canonicalPath resolves links and dot segments. All three return nullopt when the path is
 * missing.
 */
#include "platform/ExecutableFile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velantrix::testing::TempDir;

namespace velantrix {
namespace {

TEST(ExecutableFile, SignatureFollowsLinksAndIsAbsentForMissingFiles) {
    TempDir dir;
    const std::string file = dir.write("tool", "12345");
    fs::create_symlink(file, dir.path() / "link");
    const auto signature = fileSignature(file);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size, 5);
    // The link resolves to the same file, so its signature equals the file's own.
    EXPECT_EQ(fileSignature(dir.str() + "/link"), signature);
    EXPECT_EQ(fileSignature(dir.str() + "/absent"), std::nullopt);
    // Another file in the same folder differs at least by its inode.
    const auto other = fileSignature(dir.write("other", "12345"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->device, signature->device);
    // Both files are in the same folder and have the same size, so they share a device and only
    // the inode tells them apart.
    EXPECT_NE(other->inode, signature->inode);
}

TEST(ExecutableFile, RunningExecutableComesFromSelfExeWithoutTheDeletedMark) {
    TempDir proc;
    fs::create_directories(proc.path() / "self");
    // An exe link whose file was removed or replaced ends in " (deleted)", and the helper strips
    // that suffix from the path.
    fs::create_symlink("/opt/velantrix/bin/VelantrixDaemon (deleted)", proc.path() / "self/exe");
    EXPECT_EQ(runningExecutablePath(proc.str()), "/opt/velantrix/bin/VelantrixDaemon");

    TempDir plain;
    fs::create_directories(plain.path() / "self");
    fs::create_symlink("/usr/bin/velantrix", plain.path() / "self/exe");
    EXPECT_EQ(runningExecutablePath(plain.str()), "/usr/bin/velantrix");

    TempDir empty;
    // A root with no self/exe link gives nullopt.
    EXPECT_EQ(runningExecutablePath(empty.str()), std::nullopt);

    // The real one names this test program.
    EXPECT_EQ(runningExecutablePath(), fs::read_symlink("/proc/self/exe").string());
}

TEST(ExecutableFile, CanonicalPathResolvesLinksAndDotsAndFailsForMissingFiles) {
    TempDir dir;
    const std::string file = dir.write("real/tool", "x");
    fs::create_symlink("real", dir.path() / "alias");
    const std::string expected = fs::canonical(file).string();
    // alias/.. is resolved after following alias to real, so the path lands back in dir, and the
    // result must equal the standard library's canonical form.
    EXPECT_EQ(canonicalPath(dir.str() + "/alias/../alias/./tool"), expected);
    EXPECT_EQ(canonicalPath(dir.str() + "/alias/missing"), std::nullopt);
}

}  // namespace
}  // namespace velantrix
