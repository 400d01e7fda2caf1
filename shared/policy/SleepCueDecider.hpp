#pragma once

#include <optional>
#include <string>

#include "shared/model/VelantrixSettings.hpp"
#include "shared/policy/ChimeCue.hpp"
#include "shared/policy/ReleaseCause.hpp"

namespace velantrix {

// The pre-sleep sound, played with the lid closed just before the computer may sleep: chosen by the
// last release cause and the settings.
struct SleepCueDecider {
    struct Decision {
        // Absent: no sound. "default" plays the synthesised cue; any other text names a system
        // sound.
        std::optional<std::string> soundName;
        std::optional<ChimeCue> cue;
        friend bool operator==(const Decision&, const Decision&) = default;
    };
    // No sound.
    static Decision none() { return {}; }

    static Decision decide(ReleaseCause cause, bool lidClosed, const VelantrixSettings& settings);
};

}  // namespace velantrix
