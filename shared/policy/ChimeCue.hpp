#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velantrix {

// The system's own notification sounds: the lid-close chime and one pre-sleep cue per release
// cause. The chime synthesiser renders them; the sleep-cue decision names them.
enum class ChimeCue {
    lidClose,
    sleepWorkComplete,
    sleepHoldExpired,
    sleepSafetyCutout,
    sleepUserAction,
};

inline constexpr std::array<ChimeCue, 5> allChimeCues{
    ChimeCue::lidClose, ChimeCue::sleepWorkComplete, ChimeCue::sleepHoldExpired,
    ChimeCue::sleepSafetyCutout, ChimeCue::sleepUserAction};

// "lidClose", "sleepWorkComplete", "sleepHoldExpired", "sleepSafetyCutout", "sleepUserAction".
std::string_view rawValue(ChimeCue cue);
// The cue whose raw value is exactly the text (case-sensitive), or absent.
std::optional<ChimeCue> chimeCueFromRawValue(std::string_view rawValue);

}  // namespace velantrix
