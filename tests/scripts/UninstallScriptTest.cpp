// scripts/uninstall run whole, as `sudo scripts/uninstall` runs it for a user, in a mount namespace
// of its own: there /usr/bin holds the built tool as /usr/bin/velantrix, and stand-ins for
// dpkg-query (the package is installed) and apt-get (which notes what it was asked to do), and
// the user database has a user whose home is a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/ProgramRun.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;

namespace velantrix::testing {
namespace {

const std::string tool = std::string(VELANTRIX_BINARY_DIR) + "/velantrix";
const std::string source = VELANTRIX_SOURCE_DIR;
constexpr int userID = 4242;
// The status with which the set-up of the namespace ends where it cannot be made here.
constexpr int noNamespace = 97;

class UninstallScript : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "scripts/uninstall runs as root";
        fs::permissions(dir_.path(), fs::perms(0755));
        for (const char* folder : {"upper", "work", "home"})
            fs::create_directories(dir_.path() / folder);
        copyExecutable(tool, upper("velantrix"));
        dir_.write("upper/dpkg-query", "#!/bin/sh\nprintf installed\n");
        fs::permissions(upper("dpkg-query"), fs::perms(0755));
        dir_.write("upper/apt-get", "#!/bin/sh\necho \"$*\" >>'" + dir_.str() + "/apt-get.log'\n");
        fs::permissions(upper("apt-get"), fs::perms(0755));
        dir_.write("passwd", readFile("/etc/passwd").value_or("") +
                                 "tester:x:4242:4242::" + home() + ":/bin/sh\n");
        fs::permissions(dir_.path() / "passwd", fs::perms(0644));
        ASSERT_EQ(::chown(home().c_str(), userID, userID), 0);

        // Whether a namespace with those mounts can be made here at all. unshare says so itself
        // where it cannot make the namespace's mounts private: in a chroot whose / is no mount
        // point ("cannot change root filesystem propagation"). The test has no sound way round
        // that: the mount holding that / lies outside the chroot, and a mount made beneath it
        // before it is private can reach the system's own mount table and outlive the test.
        const ProgramResult probe = inNamespace({"/usr/bin/test", "-x", "/usr/bin/velantrix"});
        if (probe.exitStatus == noNamespace || probe.err.starts_with("unshare: "))
            GTEST_SKIP() << "no private mount namespace with an overlay on /usr/bin here: "
                         << probe.err;
        ASSERT_EQ(probe.exitStatus, 0) << probe.err;
    }

    static std::optional<std::string> readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string upper(const std::string& name) const { return dir_.str() + "/upper/" + name; }
    std::string home() const { return dir_.str() + "/home"; }
    std::string homePath(const std::string& relative) const { return home() + "/" + relative; }
    std::optional<std::string> readHome(const std::string& relative) const {
        return readFile(homePath(relative));
    }
    void writeHome(const std::string& relative, const std::string& content) const {
        const std::string path = dir_.write("home/" + relative, content);
        for (fs::path at = path; at != fs::path(home()); at = at.parent_path())
            ASSERT_EQ(::chown(at.c_str(), userID, userID), 0) << at;
    }
    std::optional<std::string> aptLog() const { return dir_.read("apt-get.log"); }

    // The command, as root, in a mount namespace with the stand-ins in place.
    ProgramResult inNamespace(const std::vector<std::string>& command) const {
        std::vector<std::string> argv{
            "unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount -t overlay overlay -o \"lowerdir=/usr/bin,upperdir=$0/upper,workdir=$0/work\" "
            "/usr/bin && mount --bind \"$0/passwd\" /etc/passwd || exit " +
                std::to_string(noNamespace) + "\nexec \"$@\"",
            dir_.str()};
        argv.insert(argv.end(), command.begin(), command.end());
        return runProgram("/usr/bin/unshare", argv, ProgramInput::none(),
                          {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                           {"SUDO_USER", "tester"},
                           {"XDG_CONFIG_HOME", std::nullopt},
                           {"XDG_DATA_HOME", std::nullopt}});
    }

    // What `sudo scripts/uninstall` runs, for the user tester.
    ProgramResult uninstall() const { return inNamespace({source + "/scripts/uninstall"}); }

    // The Claude Code hooks of tester, installed as tester by the tool in /usr/bin.
    void installHooks() const {
        writeHome(".claude/.keep", "");
        const ProgramResult installed = inNamespace(
            {"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "--", "env",
             "HOME=" + home(), "/usr/bin/velantrix", "install-hooks", "--tool", "claude-code"});
        ASSERT_EQ(installed.exitStatus, 0) << installed.err;
        ASSERT_NE(readHome(".claude/settings.json").value_or("").find("/usr/bin/velantrix"),
                  std::string::npos);
    }

  private:
    TempDir dir_;
};

TEST_F(UninstallScript, RemovesTheHooksThenThePackage) {
    installHooks();

    const ProgramResult result = uninstall();

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("[Claude Code] removed hook entries\n"), std::string::npos)
        << result.out;
    EXPECT_TRUE(result.out.ends_with("Velantrix is removed.\n")) << result.out;
    EXPECT_EQ(aptLog(), "purge -y -qq -o Dpkg::Use-Pty=0 velantrix\n");
    EXPECT_EQ(readHome(".claude/settings.json").value_or("").find("velantrix"), std::string::npos);
}

// A hook that could not be removed keeps the package, which it still runs, and says which file
// to mend; once it is mended, the next run removes both.
TEST_F(UninstallScript, KeepsThePackageWhileAHookCouldNotBeRemoved) {
    installHooks();
    const std::string hooks = readHome(".claude/settings.json").value();
    writeHome(".claude/settings.json", hooks + "\n}");

    const ProgramResult result = uninstall();

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(
        result.err.find("[Claude Code] error: " + homePath(".claude/settings.json") +
                        " exists but isn't valid JSON \u2014 fix or remove it, then retry.\n"),
        std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("scripts/uninstall: the agents' hooks of tester could not all be "
                              "removed (see above), so Velantrix stays installed"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("Velantrix is removed."), std::string::npos) << result.out;
    EXPECT_FALSE(aptLog().has_value());

    writeHome(".claude/settings.json", hooks);
    const ProgramResult again = uninstall();
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(aptLog(), "purge -y -qq -o Dpkg::Use-Pty=0 velantrix\n");
}

}  // namespace
}  // namespace velantrix::testing
