#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velantrix {

// Why keep-awake blocking last ended; selects the pre-sleep cue.
enum class ReleaseCause {
    workComplete,
    holdExpired,
    safetyCutout,
    userAction,
};

inline constexpr std::array<ReleaseCause, 4> allReleaseCauses{
    ReleaseCause::workComplete, ReleaseCause::holdExpired, ReleaseCause::safetyCutout,
    ReleaseCause::userAction};

// "workComplete", "holdExpired", "safetyCutout" or "userAction".
std::string_view rawValue(ReleaseCause cause);
// The cause whose raw value is exactly the text, or absent.
std::optional<ReleaseCause> releaseCauseFromRawValue(std::string_view rawValue);

}  // namespace velantrix
