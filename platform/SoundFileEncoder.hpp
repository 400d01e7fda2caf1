#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velantrix {

// The kinds of sound file the daemon writes its synthesised chimes as.
enum class SoundFileFormat {
    // Core Audio Format with 32-bit float samples.
    cafFloat,
    // WAV with 16-bit integer samples, for players that read WAV files only.
    wav16Bit,
};

// Turns mono samples into the bytes of a sound file. Safe to call from several threads at once.
class SoundFileEncoder {
  public:
    virtual ~SoundFileEncoder() = default;
    // The samples (-1...1) at the sample rate as a whole file of the format, or absent when they
    // cannot be encoded.
    virtual std::optional<std::string> encode(const std::vector<float>& samples, int sampleRate,
                                              SoundFileFormat format) = 0;
};

}  // namespace velantrix
