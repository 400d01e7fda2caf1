#include "platform/Paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velantrix::testing::TempDir;

namespace velantrix {
namespace {

mode_t permissionsOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(Paths, CreateDirectoriesMakesEveryMissingFolderPrivateAndLeavesOthersAlone) {
    TempDir dir;
    fs::create_directory(dir.path() / "shared");
    fs::permissions(dir.path() / "shared", fs::perms(0755));
    const mode_t oldMask = umask(022);

    EXPECT_TRUE(createDirectories(dir.str() + "/shared/data/Velantrix"));
    EXPECT_TRUE(createDirectories(dir.str() + "/shared/data/Velantrix/"));  // exists: fine
    umask(oldMask);

    EXPECT_EQ(permissionsOf(dir.path() / "shared"), 0755u);
    EXPECT_EQ(permissionsOf(dir.path() / "shared/data"), 0700u);
    EXPECT_EQ(permissionsOf(dir.path() / "shared/data/Velantrix"), 0700u);
}

TEST(Paths, CreateDirectoriesFailsWhenAFileStandsInTheWay) {
    TempDir dir;
    dir.write("data", "not a folder");
    EXPECT_FALSE(createDirectories(dir.str() + "/data"));
    EXPECT_FALSE(createDirectories(dir.str() + "/data/Velantrix"));
    EXPECT_FALSE(createDirectories(""));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "data"));
}

}  // namespace
}  // namespace velantrix
