/*
 * Converts ReleaseCause to and from its fixed text names, and derives one cause from the release
 * reasons of an idle sweep.
 */
#include "shared/policy/ReleaseCause.hpp"

namespace velantrix {

std::string_view rawValue(ReleaseCause cause) {
    switch (cause) {
        case ReleaseCause::workComplete:
            return "workComplete";
        case ReleaseCause::holdExpired:
            return "holdExpired";
        case ReleaseCause::safetyCutout:
            return "safetyCutout";
        case ReleaseCause::userAction:
            return "userAction";
    }
    // Reached only for a value outside the four enumerators; such a value is treated as work
    // complete.
    return "workComplete";
}

std::optional<ReleaseCause> releaseCauseFromRawValue(std::string_view text) {
    // The match is exact and case-sensitive, so "WorkComplete" gives absent.
    for (const auto cause : allReleaseCauses)
        if (rawValue(cause) == text)
            return cause;
    return std::nullopt;
}

ReleaseCause releaseCauseFromIdleReasons(
    const std::vector<IdleReleaseEvaluator::Release::Reason>& reasons) {
    using Reason = IdleReleaseEvaluator::Release::Reason;
    // One dead or CPU-idle reason outweighs any others: {expired, cpuIdle} gives workComplete.
    for (const auto reason : reasons)
        if (reason == Reason::deadProcess || reason == Reason::cpuIdle)
            return ReleaseCause::workComplete;
    return reasons.empty() ? ReleaseCause::workComplete : ReleaseCause::holdExpired;
}

}  // namespace velantrix
