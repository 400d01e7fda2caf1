#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/PrivateFolder.hpp"
#include "platform/SoundFileEncoder.hpp"
#include "shared/policy/ChimeCue.hpp"

namespace velantrix {

// The system's own notification sounds: short melodies of pure sine tones, rendered into mono
// 32-bit float samples and written to a Core Audio Format file. No state; every call renders
// afresh. Does not log: callers do.
struct ChimeSynth {
    using Cue = ChimeCue;

    // One note of a cue; a frequency of 0 is a rest.
    struct Segment {
        double frequency = 0;  // hertz
        double duration = 0;   // seconds
        friend bool operator==(const Segment&, const Segment&) = default;
    };

    static constexpr double sampleRate = 44100.0;
    static constexpr double attackSeconds = 0.008;
    static constexpr double releaseSeconds = 0.04;

    // The cue's notes in playing order.
    static const std::vector<Segment>& segments(Cue cue);
    // 0.6 for the lid-close chime, 0.85 for the pre-sleep cues.
    static double gain(Cue cue);
    // The sum of the cue's segment durations, in seconds.
    static double duration(Cue cue);

    // The cue's samples at the sample rate and volume (expected in 0...1), or absent when the
    // rate gives no frames.
    static std::optional<std::vector<float>> makeBuffer(Cue cue, double sampleRate, float volume);
    // Writes the cue at 44,100 Hz and the volume to a CAF file (32-bit float) of that name in the
    // folder, or a WAV file (16-bit) when the name ends in ".wav", encoded by the encoder,
    // replacing whatever stands at the name whole (through a temporary file in the same folder; a
    // link there is replaced, not followed); the file's path when written, or absent.
    static std::optional<std::string> render(Cue cue, SoundFileEncoder& encoder,
                                             const PrivateFolder& folder, const std::string& name,
                                             float volume);
};

}  // namespace velantrix
