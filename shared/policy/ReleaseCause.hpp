#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/policy/IdleReleaseEvaluator.hpp"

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

// The cause of one idle sweep's releases: work complete when any agent was dead or idle (and for
// an empty list), else hold expired (only expiries and the age backstop).
ReleaseCause releaseCauseFromIdleReasons(
    const std::vector<IdleReleaseEvaluator::Release::Reason>& reasons);

}  // namespace velantrix
