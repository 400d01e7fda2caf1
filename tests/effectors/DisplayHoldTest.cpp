#include "VelantrixDaemon/effectors/DisplayHold.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/bus/LogindInhibitor.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"

namespace velantrix {
namespace {

using testing::FakeLogin1;

class FakeDisplays final : public Displays {
  public:
    std::optional<std::vector<OnlineDisplay>> displays = std::vector<OnlineDisplay>{};
    DisplayWakeResult wakeResult;
    mutable int listings = 0;
    int wakes = 0;

    std::optional<std::vector<OnlineDisplay>> onlineDisplays() const override {
        ++listings;
        return displays;
    }
    DisplayWakeResult wake() override {
        ++wakes;
        return wakeResult;
    }
};

// The display hold on the real logind client, against the tests' fake logind.
struct DisplayHoldTest : ::testing::Test {
    FakeLogin1& fake = FakeLogin1::instance();
    const std::size_t before = fake.inhibitors(testing::ownPid()).size();
    LogindInhibitor inhibitor;
    FakeDisplays displays;
    testing::ScopedLogCapture logs;
    DisplayHold hold{inhibitor, displays};

    // The locks this test took, in order.
    std::vector<testing::FakeInhibitor> taken() const {
        auto all = fake.inhibitors(testing::ownPid());
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
    std::vector<std::string> messages() { return logs.sink().messages("DisplayHold"); }
    void TearDown() override { fake.failInhibit(testing::ownPid(), "idle", ""); }
};

TEST_F(DisplayHoldTest, HoldsOneIdleLockWhileWantedAndHandsItBack) {
    hold.setHeld(true);
    hold.setHeld(true);
    EXPECT_TRUE(hold.isHeld());
    auto locks = taken();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].what, "idle");
    EXPECT_EQ(locks[0].mode, "block");
    EXPECT_EQ(locks[0].why, "Velantrix display-class hold - an agent is reading the screen");
    EXPECT_TRUE(locks[0].open);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_TRUE(messages()[0].starts_with("display hold raised (assertion "));

    hold.setHeld(false);
    EXPECT_FALSE(hold.isHeld());
    EXPECT_FALSE(taken()[0].open);
    hold.setHeld(false);
    EXPECT_EQ(messages(), (std::vector<std::string>{messages()[0], "display hold dropped"}));
}

TEST_F(DisplayHoldTest, ARefusedLockIsLoggedLeavesNothingHeldAndIsTriedAgainNextTime) {
    displays.displays = std::vector<OnlineDisplay>{{"card0-eDP-1", true, true}};
    fake.failInhibit(testing::ownPid(), "idle", "org.freedesktop.DBus.Error.AccessDenied",
                     "not allowed");
    hold.setHeld(true);
    EXPECT_FALSE(hold.isHeld());
    EXPECT_EQ(displays.wakes, 0) << "no wake without the hold";
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_TRUE(messages()[0].starts_with("display assertion failed: "));
    EXPECT_NE(messages()[0].find("not allowed"), std::string::npos);

    fake.failInhibit(testing::ownPid(), "idle", "");
    hold.setHeld(true);
    EXPECT_TRUE(hold.isHeld());
    EXPECT_EQ(displays.wakes, 1);
}

TEST_F(DisplayHoldTest, EveryWantedCallWakesASleepingMainDisplay) {
    displays.displays = std::vector<OnlineDisplay>{{"card0-eDP-1", true, false}};
    hold.setHeld(true);
    EXPECT_EQ(displays.wakes, 0) << "awake already";

    displays.displays = std::vector<OnlineDisplay>{{"card0-eDP-1", true, true}};
    hold.setHeld(true);
    hold.setHeld(true);
    EXPECT_EQ(displays.wakes, 2);
    EXPECT_EQ(messages().back(), "display woken for display-class hold");

    displays.wakeResult = {DisplayWakeResult::Kind::failed, "xset timed out"};
    hold.setHeld(true);
    EXPECT_EQ(messages().back(), "display wake failed: xset timed out");

    // Where the system offers no way, that is said once.
    displays.wakeResult = {DisplayWakeResult::Kind::unavailable, "no X display"};
    const auto said = messages().size();
    hold.setHeld(true);
    hold.setHeld(true);
    EXPECT_EQ(messages().size(), said + 1);
    EXPECT_EQ(messages().back(), "display wake unavailable: no X display");
}

TEST_F(DisplayHoldTest, TheClamshellTestCountsDisplaysOtherThanBuiltInOnes) {
    EXPECT_FALSE(hold.isClamshellWithoutExternalDisplay(false));
    EXPECT_EQ(displays.listings, 0) << "with the lid open the displays are not asked";

    const OnlineDisplay panel{"card0-eDP-1", true, false};
    const OnlineDisplay monitor{"card0-HDMI-A-1", false, false};
    struct Case {
        std::optional<std::vector<OnlineDisplay>> displays;
        bool clamshell;
    };
    std::vector<OnlineDisplay> many(16, panel);
    many.push_back(monitor);  // only the first 16 are looked at
    const Case cases[] = {
        {std::vector<OnlineDisplay>{panel}, true},
        {std::vector<OnlineDisplay>{}, true},
        {std::vector<OnlineDisplay>{panel, monitor}, false},
        {std::vector<OnlineDisplay>{monitor}, false},
        {std::nullopt, false},
        {many, true},
    };
    for (const auto& c : cases) {
        displays.displays = c.displays;
        EXPECT_EQ(hold.isClamshellWithoutExternalDisplay(true), c.clamshell);
    }
}

}  // namespace
}  // namespace velantrix
