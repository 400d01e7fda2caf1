/*
 * Maps each chime cue to its stable text name and back. The reverse lookup scans allChimeCues, so
 * it can return only cues listed there.
 */
#include "shared/policy/ChimeCue.hpp"

namespace velantrix {

std::string_view rawValue(ChimeCue cue) {
    switch (cue) {
        case ChimeCue::lidClose:
            return "lidClose";
        case ChimeCue::sleepWorkComplete:
            return "sleepWorkComplete";
        case ChimeCue::sleepHoldExpired:
            return "sleepHoldExpired";
        case ChimeCue::sleepSafetyCutout:
            return "sleepSafetyCutout";
        case ChimeCue::sleepUserAction:
            return "sleepUserAction";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer, which
    // falls back to sleepWorkComplete.
    return "sleepWorkComplete";
}

std::optional<ChimeCue> chimeCueFromRawValue(std::string_view text) {
    // Linear scan with exact byte comparison of the names.
    for (const auto cue : allChimeCues)
        if (rawValue(cue) == text)
            return cue;
    return std::nullopt;
}

}  // namespace velantrix
