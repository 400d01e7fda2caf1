#pragma once

#include <atomic>
#include <cstring>

#include "platform/SoundFileEncoder.hpp"

namespace velantrix::testing {

// Encodes samples as "caf:" or "wav:" followed by their raw bytes, or nothing while told to fail
// (as the real encoder does without its library). Counts the encodings asked for.
class FakeSoundFileEncoder final : public SoundFileEncoder {
  public:
    std::atomic<bool> fails{false};
    std::atomic<int> encodings{0};

    std::optional<std::string> encode(const std::vector<float>& samples, int,
                                      SoundFileFormat format) override {
        ++encodings;
        if (fails)
            return std::nullopt;
        std::string bytes = format == SoundFileFormat::wav16Bit ? "wav:" : "caf:";
        const auto* raw = reinterpret_cast<const char*>(samples.data());
        bytes.append(raw, raw + samples.size() * sizeof(float));
        return bytes;
    }
};

}  // namespace velantrix::testing
