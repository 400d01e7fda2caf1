#include "shared/model/VelantrixConstants.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

TEST(VelantrixConstants, SocketPathCreatesTheSupportFolder) {
    testing::TempDir home;
    testing::ScopedEnv xdg("XDG_DATA_HOME", home.str() + "/data");
    const auto socket = VelantrixConstants::cliSocketURL();
    EXPECT_EQ(socket, home.str() + "/data/Velantrix/cli.sock");
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "data/Velantrix"));
}

TEST(VelantrixConstants, FallsBackToLocalShareAndToleratesAFileInTheWay) {
    testing::TempDir home;
    testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv homeVar("HOME", home.str());
    home.write(".local/share/Velantrix", "not a folder");
    EXPECT_EQ(VelantrixConstants::appSupportDirectory(), home.str() + "/.local/share/Velantrix");
    EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / ".local/share/Velantrix"));
}

TEST(VelantrixConstants, ServiceNamesEqualIdentifiers) {
    EXPECT_EQ(VelantrixConstants::daemonMachServiceName, VelantrixConstants::daemonIdentifier);
    EXPECT_EQ(VelantrixConstants::helperMachServiceName, VelantrixConstants::helperIdentifier);
}

}  // namespace
}  // namespace velantrix
