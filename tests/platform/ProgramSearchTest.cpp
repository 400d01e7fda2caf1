/*
 * Tests looking a program up by name in a colon-separated list of folders. A fixture makes two
 * temporary folders and writes small shell scripts into them with chosen permission bits. The
 * tests check which file the search returns for a given list, and for the process's PATH variable.
 */
#include "platform/ProgramSearch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

struct ProgramSearchTest : ::testing::Test {
    testing::TempDir first;
    testing::TempDir second;

    // Writes a shell script under this name into the folder and sets its mode. The default 0755
    // makes it executable, while 0644 leaves it readable only.
    std::string program(testing::TempDir& folder, const std::string& name, mode_t mode = 0755) {
        const std::string path = folder.write(name, "#!/bin/sh\n");
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
};

TEST_F(ProgramSearchTest, FindsTheFirstExecutableFileInPathOrder) {
    program(first, "plain", 0644);  // not executable: passed over
    first.write("folder/inside", "");
    const std::string plain = program(second, "plain");
    const std::string both = program(second, "both");
    const std::string earlier = program(first, "both");
    ASSERT_EQ(::mkdir((second.str() + "/folder").c_str(), 0755), 0);

    // Empty entries lead, sit between and trail the two folders, and first comes before second, so
    // "both" resolves to the copy in first.
    const std::string path = "::" + first.str() + "::" + second.str() + ":";
    EXPECT_EQ(findProgramOnPath("plain", path), plain);
    EXPECT_EQ(findProgramOnPath("both", path), earlier);
    EXPECT_FALSE(findProgramOnPath("folder", path)) << "a folder is not a program";
    EXPECT_FALSE(findProgramOnPath("missing", path));
    EXPECT_FALSE(findProgramOnPath("", path));
    EXPECT_FALSE(findProgramOnPath(first.path().filename().string() + "/both", "/tmp"))
        << "a name, never a path";
}

TEST_F(ProgramSearchTest, TheProcessPathIsSearchedInItsAbsoluteFoldersOnly) {
    program(first, "tool");
    const std::string absolute = program(second, "tool");
    // A relative folder names a different program in every working folder.
    const std::string relative = std::filesystem::relative(first.path()).string();
    ASSERT_FALSE(relative.starts_with("/"));
    testing::ScopedEnv path("PATH", relative + ":" + second.str());
    EXPECT_EQ(findProgram("tool"), absolute);
}

}  // namespace
}  // namespace velantrix
