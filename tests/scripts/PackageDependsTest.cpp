// The lookup scripts/install makes of the packages that hold the libraries the programs link, run
// on the built programs as the script runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/testing/ProgramRun.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

const std::string tool = std::string(VELANTRIX_BINARY_DIR) + "/velantrix";
// The daemon links the C++ runtime and libgcc_s as shared libraries in every build; the tool
// links them only in the sanitizer builds (elsewhere it carries its own copy).
const std::string daemon = std::string(VELANTRIX_BINARY_DIR) + "/VelantrixDaemon";

// library_packages on the programs, in a shell as strict as scripts/install's.
ProgramResult libraryPackages(const std::vector<std::string>& programs,
                              const EnvironmentChanges& environment = {}) {
    std::vector<std::string> argv{"bash", "-c",
                                  "set -euo pipefail; . '" + std::string(VELANTRIX_SOURCE_DIR) +
                                      "/scripts/lib/package-depends.sh'; library_packages \"$@\"; "
                                      "echo status=$?",
                                  "library_packages"};
    argv.insert(argv.end(), programs.begin(), programs.end());
    return runProgram("/bin/bash", argv, ProgramInput::none(), environment);
}

// The packages of the printed list, which must be the one line before the final status.
std::set<std::string> packagesOf(const ProgramResult& result) {
    std::set<std::string> names;
    const std::string status = "\nstatus=0\n";
    EXPECT_TRUE(result.out.ends_with(status)) << result.out;
    if (!result.out.ends_with(status))
        return names;
    const std::string list = result.out.substr(0, result.out.size() - status.size());
    EXPECT_EQ(list.find('\n'), std::string::npos) << list;
    for (std::size_t start = 0; start <= list.size();) {
        const auto comma = std::min(list.find(", ", start), list.size());
        names.insert(list.substr(start, comma - start));
        start = comma + 2;
    }
    return names;
}

class PackageDepends : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/dpkg-query"))
            GTEST_SKIP() << "no dpkg here";
    }
};

TEST_F(PackageDepends, NamesThePackagesOfTheLibrariesLinked) {
    const ProgramResult result = libraryPackages({tool, daemon});
    EXPECT_EQ(result.err, "");
    const auto packages = packagesOf(result);
    EXPECT_TRUE(packages.contains("libc6")) << result.out;
    EXPECT_TRUE(packages.contains("libgcc-s1")) << result.out;
    EXPECT_TRUE(packages.contains("libstdc++6")) << result.out;
}

// A library installed by hand, outside every package, as the loader finds it through
// LD_LIBRARY_PATH: named, left out, and the lookup goes on.
TEST_F(PackageDepends, NamesALibraryOfNoPackageAndGoesOn) {
    TempDir dir;
    const ProgramResult where = runProgram(
        "/bin/sh", {"sh", "-c", "ldd \"$0\" | awk '$1 == \"libgcc_s.so.1\" { print $3 }'", daemon},
        ProgramInput::none());
    const std::string library = where.out.substr(0, where.out.find('\n'));
    ASSERT_TRUE(library.starts_with("/")) << where.out;
    std::filesystem::copy_file(library, dir.path() / "libgcc_s.so.1");

    const ProgramResult result = libraryPackages({daemon}, {{"LD_LIBRARY_PATH", dir.str()}});
    EXPECT_EQ(result.err, "scripts/install: warning: " + dir.str() + "/libgcc_s.so.1 (linked by " +
                              daemon +
                              ") belongs to no package; the package will not depend on it, so "
                              "keep it installed\n");
    const auto packages = packagesOf(result);
    EXPECT_TRUE(packages.contains("libc6")) << result.out;
    EXPECT_FALSE(packages.contains("libgcc-s1")) << result.out;
}

// A program that names a library found nowhere: the lookup says which, and fails.
TEST_F(PackageDepends, FailsOnALibraryFoundNowhere) {
    TempDir dir;
    std::ifstream in(daemon, std::ios::binary);
    // Read whole, not a character at a time: a sanitizer build of the daemon is over 100 MB.
    std::ostringstream whole;
    whole << in.rdbuf();
    std::string bytes = std::move(whole).str();
    const std::string name("libgcc_s.so.1\0", 14);
    ASSERT_NE(bytes.find(name), std::string::npos);
    for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at))
        bytes[at + 7] = 'x';  // libgcc_x.so.1
    const std::string program = dir.write("patched", bytes);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    const ProgramResult result = libraryPackages({program});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "scripts/install: " + program +
                              " needs the library libgcc_x.so.1, which is not found\n");
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace velantrix::testing
