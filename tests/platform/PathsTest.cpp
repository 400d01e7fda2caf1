/*
 * Checks createDirectories. Each missing folder along the path is created 0700 even under umask
 * 022, folders that already exist keep their mode, and an existing path with or without a trailing
 * slash succeeds. An empty path, or a file where a folder is needed, fails and leaves the file
 * untouched.
 */
#include "platform/Paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/ScopedUmask.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velantrix::testing::TempDir;

namespace velantrix {
namespace {

unsigned permissionsOf(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    EXPECT_FALSE(error) << path;
    // Masking keeps only the permission bits, so the 0755 and 0700 comparisons see no file type
    // bits.
    return static_cast<unsigned>(status.permissions() & fs::perms::mask);
}

TEST(Paths, CreateDirectoriesMakesEveryMissingFolderPrivateAndLeavesOthersAlone) {
    TempDir dir;
    fs::create_directory(dir.path() / "shared");
    fs::permissions(dir.path() / "shared", fs::perms(0755));
    {
        // Under umask 022 a mkdir with 0777 would give 0755, so 0700 shows the mode is not left to
        // the umask.
        const velantrix::testing::ScopedUmask mask(022);
        EXPECT_TRUE(createDirectories(dir.str() + "/shared/data/Velantrix"));
        EXPECT_TRUE(createDirectories(dir.str() + "/shared/data/Velantrix/"));  // exists: fine
    }

    EXPECT_EQ(permissionsOf(dir.path() / "shared"), 0755u);
    EXPECT_EQ(permissionsOf(dir.path() / "shared/data"), 0700u);
    EXPECT_EQ(permissionsOf(dir.path() / "shared/data/Velantrix"), 0700u);
}

TEST(Paths, CreateDirectoriesFailsWhenAFileStandsInTheWay) {
    TempDir dir;
    dir.write("data", "not a folder");
    EXPECT_FALSE(createDirectories(dir.str() + "/data"));
    // Fails because a file sits where a parent folder is needed, as well as when the file itself
    // is the target.
    EXPECT_FALSE(createDirectories(dir.str() + "/data/Velantrix"));
    EXPECT_FALSE(createDirectories(""));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "data"));
}

}  // namespace
}  // namespace velantrix
