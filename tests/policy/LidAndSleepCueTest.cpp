/*
 * Checks the pure deciders that run around lid close and sleep. They decide whether closing the
 * lid locks or plays a sound, and which chime a release cause plays before sleep according to the
 * settings. The tests also pin the exact raw names of release causes and chime cues.
 */
#include <gtest/gtest.h>

#include "shared/policy/ChimeCue.hpp"
#include "shared/policy/LidActionDecider.hpp"
#include "shared/policy/ReleaseCause.hpp"
#include "shared/policy/SleepCueDecider.hpp"

namespace velantrix {
namespace {

TEST(LidActionDecider, ActsOnlyWhileKeepingAwake) {
    // Without keeping awake nothing happens. While keeping awake, the third flag of the decision
    // is always set, the first follows the sound setting and the second the lock setting.
    const struct {
        bool keepingAwake, lock, sound;
        LidActionDecider::Decision expected;
    } cases[] = {
        {false, true, true, LidActionDecider::none()},
        {false, false, false, LidActionDecider::none()},
        {true, false, false, {false, false, true}},
        {true, true, false, {false, true, true}},
        {true, false, true, {true, false, true}},
        {true, true, true, {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.keepingAwake << c.lock << c.sound);
        EXPECT_EQ(LidActionDecider::decide(c.keepingAwake, c.lock, c.sound), c.expected);
    }
}

// Sets the chime of all four release causes to one name, so a test can vary the other inputs.
VelantrixSettings soundsNamed(const std::string& name) {
    VelantrixSettings settings;
    settings.sleepChimeWorkComplete = name;
    settings.sleepChimeHoldExpired = name;
    settings.sleepChimeSafetyCutout = name;
    settings.sleepChimeUserAction = name;
    return settings;
}

// Default settings pick the name default and the synthesised cue that belongs to the cause.
TEST(SleepCueDecider, DefaultsGiveTheSynthesisedCueOfTheCause) {
    const std::pair<ReleaseCause, ChimeCue> cases[] = {
        {ReleaseCause::workComplete, ChimeCue::sleepWorkComplete},
        {ReleaseCause::holdExpired, ChimeCue::sleepHoldExpired},
        {ReleaseCause::safetyCutout, ChimeCue::sleepSafetyCutout},
        {ReleaseCause::userAction, ChimeCue::sleepUserAction},
    };
    for (const auto& [cause, cue] : cases) {
        SCOPED_TRACE(rawValue(cause));
        EXPECT_EQ(SleepCueDecider::decide(cause, true, VelantrixSettings{}),
                  (SleepCueDecider::Decision{"default", cue}));
    }
}

// Only the exact lowercase off silences a cause; Off and DEFAULT are taken as sound names, and a
// named sound carries no synthesised cue.
TEST(SleepCueDecider, EachCauseReadsItsOwnSetting) {
    VelantrixSettings settings;
    settings.sleepChimeWorkComplete = "Glass";
    settings.sleepChimeHoldExpired = "off";
    settings.sleepChimeSafetyCutout = "Off";
    settings.sleepChimeUserAction = "DEFAULT";
    using D = SleepCueDecider::Decision;
    EXPECT_EQ(SleepCueDecider::decide(ReleaseCause::workComplete, true, settings),
              (D{"Glass", std::nullopt}));
    EXPECT_EQ(SleepCueDecider::decide(ReleaseCause::holdExpired, true, settings),
              SleepCueDecider::none());
    EXPECT_EQ(SleepCueDecider::decide(ReleaseCause::safetyCutout, true, settings),
              (D{"Off", std::nullopt}));
    EXPECT_EQ(SleepCueDecider::decide(ReleaseCause::userAction, true, settings),
              (D{"DEFAULT", std::nullopt}));
}

TEST(SleepCueDecider, NoSoundWithTheLidOpenOrTheSleepSoundOff) {
    // Settings are changed and restored inside the loop, so each cause sees the lid open, the
    // sleep sound disabled and the name off, each with everything else enabled.
    auto settings = soundsNamed("Glass");
    for (const auto cause : allReleaseCauses) {
        SCOPED_TRACE(rawValue(cause));
        EXPECT_EQ(SleepCueDecider::decide(cause, false, settings), SleepCueDecider::none());
        settings.sleepSoundEnabled = false;
        EXPECT_EQ(SleepCueDecider::decide(cause, true, settings), SleepCueDecider::none());
        settings.sleepSoundEnabled = true;
        EXPECT_EQ(SleepCueDecider::decide(cause, true, soundsNamed("off")),
                  SleepCueDecider::none());
    }
}

// Every cause survives a round trip through its raw name; parsing is case-sensitive and rejects an
// empty name.
TEST(ReleaseCause, RawValuesRoundTrip) {
    for (const auto cause : allReleaseCauses)
        EXPECT_EQ(releaseCauseFromRawValue(rawValue(cause)), cause);
    EXPECT_EQ(rawValue(ReleaseCause::safetyCutout), "safetyCutout");
    EXPECT_FALSE(releaseCauseFromRawValue("WorkComplete").has_value());
    EXPECT_FALSE(releaseCauseFromRawValue("").has_value());
}

TEST(ChimeCue, RawValuesAreExact) {
    // The names are listed in the order of allChimeCues and checked against it index by index, in
    // both directions.
    const char* names[] = {"lidClose", "sleepWorkComplete", "sleepHoldExpired", "sleepSafetyCutout",
                           "sleepUserAction"};
    for (std::size_t i = 0; i < allChimeCues.size(); ++i) {
        EXPECT_EQ(rawValue(allChimeCues[i]), names[i]);
        EXPECT_EQ(chimeCueFromRawValue(names[i]), allChimeCues[i]);
    }
    EXPECT_FALSE(chimeCueFromRawValue("lidclose").has_value());
}

}  // namespace
}  // namespace velantrix
