/*
 * Picks the pre-sleep sound from the release cause and that cause's chime setting. Nothing plays
 * unless the lid is closed and sounds are enabled, and nothing plays for "off". "default" gives
 * the built-in cue, and any other text is used as a sound name with no cue.
 */
#include "shared/policy/SleepCueDecider.hpp"

namespace velantrix {
namespace {

const std::string& settingOf(ReleaseCause cause, const VelantrixSettings& settings) {
    switch (cause) {
        case ReleaseCause::workComplete:
            return settings.sleepChimeWorkComplete;
        case ReleaseCause::holdExpired:
            return settings.sleepChimeHoldExpired;
        case ReleaseCause::safetyCutout:
            return settings.sleepChimeSafetyCutout;
        case ReleaseCause::userAction:
            return settings.sleepChimeUserAction;
    }
    // Reached only for a cause value outside the listed enumerators, which falls back to the
    // work-complete setting.
    return settings.sleepChimeWorkComplete;
}

ChimeCue cueOf(ReleaseCause cause) {
    switch (cause) {
        case ReleaseCause::workComplete:
            return ChimeCue::sleepWorkComplete;
        case ReleaseCause::holdExpired:
            return ChimeCue::sleepHoldExpired;
        case ReleaseCause::safetyCutout:
            return ChimeCue::sleepSafetyCutout;
        case ReleaseCause::userAction:
            return ChimeCue::sleepUserAction;
    }
    // Same fallback as settingOf, so the cue matches the setting that was chosen.
    return ChimeCue::sleepWorkComplete;
}

}  // namespace

SleepCueDecider::Decision SleepCueDecider::decide(ReleaseCause cause, bool lidClosed,
                                                  const VelantrixSettings& settings) {
    if (!lidClosed || !settings.sleepSoundEnabled)
        return none();
    const std::string& setting = settingOf(cause, settings);
    if (setting == "off")
        return none();
    if (setting == "default")
        return {"default", cueOf(cause)};
    // Any other text, such as a system sound's name, is passed through unchanged with no
    // synthesised cue.
    return {setting, std::nullopt};
}

}  // namespace velantrix
