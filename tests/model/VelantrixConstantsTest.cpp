/*
 * Checks where VelantrixConstants puts its support folder, and that the systemd user unit shipped
 * in the source tree matches the unit name and exit status the code uses. The folder comes from
 * XDG_DATA_HOME when that is set, and otherwise from HOME's .local/share, with a Velantrix
 * subfolder in each case.
 */
#include "shared/model/VelantrixConstants.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

TEST(VelantrixConstants, SocketPathCreatesTheSupportFolder) {
    testing::TempDir home;
    // ScopedEnv sets the variable for this test only; supportFile must create the folder as well
    // as build the path.
    testing::ScopedEnv xdg("XDG_DATA_HOME", home.str() + "/data");
    const auto socket = VelantrixConstants::supportFile(VelantrixConstants::cliSocketFileName);
    EXPECT_EQ(socket, home.str() + "/data/Velantrix/cli.sock");
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "data/Velantrix"));
}

TEST(VelantrixConstants, FallsBackToLocalShareAndToleratesAFileInTheWay) {
    testing::TempDir home;
    testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv homeVar("HOME", home.str());
    // A regular file sits where the folder would go: the path is still returned, and the file is
    // left in place rather than replaced or raising an error.
    home.write(".local/share/Velantrix", "not a folder");
    EXPECT_EQ(VelantrixConstants::appSupportDirectory(), home.str() + "/.local/share/Velantrix");
    EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / ".local/share/Velantrix"));
}

TEST(VelantrixConstants, ServiceNamesEqualIdentifiers) {
    // Compared as values, so renaming a service name without its identifier fails here.
    EXPECT_EQ(VelantrixConstants::daemonMachServiceName, VelantrixConstants::daemonIdentifier);
    EXPECT_EQ(VelantrixConstants::helperMachServiceName, VelantrixConstants::helperIdentifier);
}

TEST(VelantrixConstants, TheDaemonUnitNamedToUsersIsThePackagedUserUnit) {
    // daemon-status tells the user to start this unit: it must be the one that is installed.
    const auto unit = std::filesystem::path(VELANTRIX_SOURCE_DIR) / "packaging/systemd" /
                      std::string(VelantrixConstants::daemonUnitName);
    const auto text = testing::readFile(unit);
    ASSERT_TRUE(text) << unit;
    EXPECT_NE(text->find("\nWantedBy=default.target"), std::string::npos)
        << "a unit of the user's own systemd (systemctl --user)";
}

TEST(VelantrixConstants, TheDaemonUnitGivesUpOnlyWhileAnotherDaemonRuns) {
    // The macro VELANTRIX_SOURCE_DIR locates the source tree, so the unit file read is the
    // packaged one rather than a copy.
    const auto unit = std::filesystem::path(VELANTRIX_SOURCE_DIR) / "packaging/systemd" /
                      std::string(VelantrixConstants::daemonUnitName);
    const auto text = testing::readFile(unit);
    ASSERT_TRUE(text) << unit;
    EXPECT_NE(text->find("\nRestart=always\n"), std::string::npos) << "a crash is restarted";
    // The exit status a daemon uses when another one already answers must match the status systemd
    // is told not to restart on; otherwise Restart=always would relaunch it again and again.
    EXPECT_NE(text->find("\nRestartPreventExitStatus=" +
                         std::to_string(VelantrixConstants::anotherDaemonRunsExitStatus) + "\n"),
              std::string::npos)
        << "a daemon that finds another one answering is not started again every second";
}

}  // namespace
}  // namespace velantrix
