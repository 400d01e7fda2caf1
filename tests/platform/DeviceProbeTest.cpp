/*
 * Tests lidSwitchPresent and builtInBatteryPresent on fake kernel trees built in temporary
 * folders, with each probe given the tree's root. A lid counts when any acpi/button/lid entry has
 * a state file, whatever that file says. A battery counts when an entry under class/power_supply,
 * reached through a link as in sysfs, has type exactly Battery and either no scope file or scope
 * System.
 */
#include "platform/DeviceProbe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velantrix::testing::TempDir;

namespace velantrix {
namespace {

TEST(DeviceProbe, LidIsPresentWhenAnyLidReportsAStateWhateverItSays) {
    TempDir none;
    EXPECT_FALSE(lidSwitchPresent(none.str()));

    // The power button folder beside the lid folder shows that other buttons do not count either.
    TempDir folderOnly;  // a lid folder without a state file is no lid
    fs::create_directories(folderOnly.path() / "acpi/button/lid/LID0");
    fs::create_directories(folderOnly.path() / "acpi/button/power/PWRF");
    EXPECT_FALSE(lidSwitchPresent(folderOnly.str()));

    TempDir open;
    open.write("acpi/button/lid/LID0/state", "state:      open\n");
    EXPECT_TRUE(lidSwitchPresent(open.str()));

    // A lid entry without a state must not end the search, since LID1 still counts.
    TempDir second;  // the first lid entry lacks a state, the second has one
    fs::create_directories(second.path() / "acpi/button/lid/LID0");
    second.write("acpi/button/lid/LID1/state", "state:      closed\n");
    EXPECT_TRUE(lidSwitchPresent(second.str()));
}

TEST(DeviceProbe, BatteryNeedsTypeBatteryWithASystemScope) {
    struct Supply {
        const char* name;
        const char* type;
        const char* scope;  // nullptr: no scope file
    };
    struct Case {
        const char* what;
        std::vector<Supply> supplies;
        bool expected;
    };
    // The mixed cases show that the probe keeps looking past a rejected supply. "Battery" with no
    // line feed is accepted, while lower-case "battery" is not.
    const Case cases[] = {
        {"no supplies", {}, false},
        {"mains only", {{"AC", "Mains\n", nullptr}}, false},
        {"a UPS", {{"ups0", "UPS\n", nullptr}}, false},
        {"a mouse's battery", {{"hidpp_battery_0", "Battery\n", "Device\n"}}, false},
        {"UPS first, laptop battery second",
         {{"AAA-ups", "UPS\n", nullptr}, {"BAT0", "Battery\n", nullptr}},
         true},
        {"battery with system scope", {{"BAT1", "Battery\n", "System\n"}}, true},
        {"mouse and laptop battery",
         {{"hid-mouse", "Battery\n", "Device\n"}, {"BAT0", "Battery", nullptr}},
         true},
        {"type differs in case", {{"BAT0", "battery\n", nullptr}}, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh tree, so supplies from earlier cases cannot leak in.
        TempDir sys;
        fs::create_directories(sys.path() / "class/power_supply");
        for (const auto& s : c.supplies) {
            const std::string base = std::string("devices/") + s.name;
            sys.write(base + "/type", s.type);
            if (s.scope)
                sys.write(base + "/scope", s.scope);
            // As in sysfs, the class folder holds links to the device folders.
            fs::create_symlink(sys.path() / base, sys.path() / "class/power_supply" / s.name);
        }
        EXPECT_EQ(builtInBatteryPresent(sys.str()), c.expected) << c.what;
    }

    // An entry with no type file is no battery.
    TempDir missingTypeFile;
    fs::create_directories(missingTypeFile.path() / "class/power_supply/BAT0");
    EXPECT_FALSE(builtInBatteryPresent(missingTypeFile.str()));
}

}  // namespace
}  // namespace velantrix
