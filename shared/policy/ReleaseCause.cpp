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
    return "workComplete";
}

std::optional<ReleaseCause> releaseCauseFromRawValue(std::string_view text) {
    for (const auto cause : allReleaseCauses)
        if (rawValue(cause) == text)
            return cause;
    return std::nullopt;
}

}  // namespace velantrix
