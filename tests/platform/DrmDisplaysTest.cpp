/*
 * Tests DrmDisplays, which lists connected display connectors from a sysfs-like folder and wakes
 * displays through xset. The fixture writes each connector as a folder holding a status file, and
 * optionally dpms and enabled files. It builds a DrmDisplays whose program lookup sees only a
 * temporary bin folder. Each listing entry holds a name, a built-in flag and a flag for a dpms
 * state of Off. wake reports unavailable, woken or failed.
 */
#include "platform/linux/DrmDisplays.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/linux/SpawnCommandRunner.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using Kind = DisplayWakeResult::Kind;

struct DrmDisplaysTest : ::testing::Test {
    testing::TempDir sys;
    testing::TempDir bin;
    SpawnCommandRunner runner;

    void connector(const std::string& name, const std::string& status,
                   const std::optional<std::string>& dpms = "On\n") {
        sys.write(name + "/status", status);
        if (dpms)
            sys.write(name + "/dpms", *dpms);
    }
    DrmDisplays displays(const std::string& root) {
        const std::string folder = bin.str();
        return DrmDisplays(
            runner, [folder](std::string_view name) { return findProgramOnPath(name, folder); },
            root);
    }
};

TEST_F(DrmDisplaysTest, ListsConnectedConnectorsBuiltInPanelsFirstWithTheirSleepState) {
    connector("card1-HDMI-A-1", "connected\n", "Off\n");
    connector("card0-eDP-1", "connected\n");
    connector("card0-DP-2", "disconnected\n");
    connector("card0-LVDS-1", "connected\n", std::nullopt);  // no dpms: taken as awake
    connector("card2-DSI-1", "unknown\n");
    connector("card0-DP-3", "connected");             // no line feed
    sys.write("card0/status", "connected\n");         // the card itself, not a connector
    sys.write("renderD128/status", "connected\n");    // a render node
    sys.write("card0-VGA-1/dpms", "On\n");            // unplugged while read: no status
    connector("card3-DP-1", std::string(5000, 'x'));  // not a status

    // Only card<N>-<connector> folders whose status reads connected, with or without a line feed,
    // are listed. Disconnected, unknown, over-long and missing statuses drop out, as do the card
    // itself and the render node.
    const auto listed = displays(sys.str()).onlineDisplays();
    ASSERT_TRUE(listed);
    // The built-in LVDS and eDP panels come first. Within a group, the expected order matches the
    // byte order of the names, where upper-case LVDS sorts before lower-case eDP. Only HDMI, whose
    // dpms reads Off, has the last flag set.
    const std::vector<OnlineDisplay> expected{
        {"card0-LVDS-1", true, false},
        {"card0-eDP-1", true, false},
        {"card0-DP-3", false, false},
        {"card1-HDMI-A-1", false, true},
    };
    EXPECT_EQ(*listed, expected);
}

TEST_F(DrmDisplaysTest, TheMainDisplayIsOneInUseNotAClosedLidsSwitchedOffPanel) {
    connector("card0-eDP-1", "connected\n", "Off\n");
    sys.write("card0-eDP-1/enabled", "disabled\n");
    connector("card0-HDMI-A-1", "connected\n");
    sys.write("card0-HDMI-A-1/enabled", "enabled\n");
    // The built-in panel is off and disabled, as with a closed lid, so the enabled HDMI connector
    // leads and eDP is marked as sleeping.
    const auto listed = displays(sys.str()).onlineDisplays();
    ASSERT_TRUE(listed);
    const std::vector<OnlineDisplay> expected{
        {"card0-HDMI-A-1", false, false},
        {"card0-eDP-1", true, true},
    };
    EXPECT_EQ(*listed, expected);
}

TEST_F(DrmDisplaysTest, AMissingTreeCannotBeListedAndAnEmptyOneHasNoDisplays) {
    // A missing root gives no listing at all, unlike an empty root, which gives an empty list.
    EXPECT_FALSE(displays(sys.str() + "/missing").onlineDisplays());
    const auto none = displays(sys.str()).onlineDisplays();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(DrmDisplaysTest, WakesThroughXsetOnlyWithAnXDisplay) {
    {
        testing::ScopedEnv display("DISPLAY", ":0");
        // DISPLAY is set, but there is no xset yet.
        EXPECT_EQ(displays(sys.str()).wake().kind, Kind::unavailable) << "no xset";
    }
    const std::string xset =
        bin.write("xset", "#!/bin/sh\necho \"$@\" > \"" + bin.str() + "/args\"\n");
    ASSERT_EQ(::chmod(xset.c_str(), 0755), 0);
    {
        testing::ScopedEnv display("DISPLAY", std::nullopt);
        // With xset present but DISPLAY unset, wake still does not try.
        EXPECT_EQ(displays(sys.str()).wake().kind, Kind::unavailable);
    }
    testing::ScopedEnv display("DISPLAY", ":0");
    EXPECT_EQ(displays(sys.str()).wake().kind, Kind::woken);
    // The wake runs xset with the arguments dpms force on.
    EXPECT_EQ(bin.read("args"), "dpms force on\n");

    bin.write("xset", "#!/bin/sh\necho 'unable to open display' >&2\nexit 1\n");
    const auto failed = displays(sys.str()).wake();
    EXPECT_EQ(failed.kind, Kind::failed);
    // The detail keeps xset's error output as written, line feed included, unlike the sound
    // player's detail.
    EXPECT_EQ(failed.detail, "unable to open display\n");
}

}  // namespace
}  // namespace velantrix
