/*
 * Checks how an executable's launch signature is taken when the object is built and later compared
 * with the file on disk to tell whether the file was replaced. isStale follows symbolic links to
 * the file they name. A file missing at construction, or removed afterwards, does not count as
 * stale. Each test works in a temporary directory and changes the file through std::filesystem.
 */
#include "shared/model/ExecutableStaleness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velantrix::testing::TempDir;

namespace velantrix {
namespace {

TEST(ExecutableStaleness, MissingFileGivesNoSignatureAndNeverStale) {
    TempDir dir;
    const ExecutableStaleness missing(dir.str() + "/absent");
    EXPECT_EQ(missing.launchSignature(), std::nullopt);
    dir.write("absent", "appeared later");
    EXPECT_FALSE(missing.isStale());

    const ExecutableStaleness none(std::nullopt);
    EXPECT_EQ(none.launchSignature(), std::nullopt);
    EXPECT_FALSE(none.isStale());
}

TEST(ExecutableStaleness, ReplacementByACopyWithANewInodeIsStale) {
    TempDir dir;
    const std::string path = dir.write("VelantrixDaemon", "build 1");
    const ExecutableStaleness staleness(path);
    ASSERT_TRUE(staleness.launchSignature());
    EXPECT_FALSE(staleness.isStale());

    // Same bytes and modification time, new inode: an installer's copy renamed over the old one.
    const std::string copy = dir.str() + "/VelantrixDaemon.new";
    fs::copy_file(path, copy);
    fs::last_write_time(copy, fs::last_write_time(path));
    fs::rename(copy, path);
    // The file counts as stale although its bytes, size and time match, so the file's identity is
    // part of the comparison, not only its contents and time.
    EXPECT_TRUE(staleness.isStale());
}

// Modification time is compared down to the nanosecond, and writing the same time again is not a
// change.
TEST(ExecutableStaleness, ANanosecondChangeOfTheModificationTimeIsStale) {
    TempDir dir;
    const std::string path = dir.write("VelantrixHelper", "build 1");
    const auto launched = fs::last_write_time(path);
    const ExecutableStaleness staleness(path);
    fs::last_write_time(path, launched);  // the same time again changes nothing
    EXPECT_FALSE(staleness.isStale());
    fs::last_write_time(path, launched + std::chrono::nanoseconds(1));
    EXPECT_TRUE(staleness.isStale());
}

TEST(ExecutableStaleness, DeletedFileIsNotStale) {
    TempDir dir;
    const std::string path = dir.write("VelantrixDaemon", "build 1");
    const ExecutableStaleness staleness(path);
    fs::remove(path);
    EXPECT_FALSE(staleness.isStale());
}

// The signature comes from the file the link points to. Rewriting that target with different,
// larger contents makes the object built on the link's path stale.
TEST(ExecutableStaleness, ALinkIsFollowedToTheFileItNames) {
    TempDir dir;
    const std::string target = dir.write("versions/1/VelantrixDaemon", "build 1");
    fs::create_symlink(target, dir.path() / "VelantrixDaemon");
    const ExecutableStaleness staleness(dir.str() + "/VelantrixDaemon");
    EXPECT_EQ(staleness.launchSignature(), fileSignature(target));
    EXPECT_FALSE(staleness.isStale());
    dir.write("versions/1/VelantrixDaemon", "build 2, larger");
    EXPECT_TRUE(staleness.isStale());
}

// The default constructor watches the running test binary, whose path equals the canonical target
// of /proc/self/exe.
TEST(ExecutableStaleness, TheRunningProgramIsTakenFromItsResolvedPath) {
    const auto path = ExecutableStaleness::currentExecutablePath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, fs::canonical("/proc/self/exe").string());
    const ExecutableStaleness self;
    EXPECT_EQ(self.path(), path);
    EXPECT_TRUE(self.launchSignature());
    EXPECT_FALSE(self.isStale());
}

}  // namespace
}  // namespace velantrix
