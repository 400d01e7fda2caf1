#pragma once

#include <optional>
#include <string>

#include "platform/CommandRunner.hpp"
#include "platform/ProgramSearch.hpp"
#include "platform/SoundOutput.hpp"

namespace velantrix {

// The sound output through command-line programs of the desktop's sound server, found by name
// when the output is built: pw-play, else paplay, else aplay to play (aplay takes no volume and
// reads WAV files only, and would play anything else as raw noise); wpctl, else pactl to ask
// whether the default output is muted (in the C locale, whose words the answer is read for).
// System sounds are the freedesktop sound theme's files (<name>.oga, .ogg or .wav in soundFolder;
// only .wav when aplay is the player).
class CommandSoundOutput final : public SoundOutput {
  public:
    static constexpr const char* freedesktopSoundFolder = "/usr/share/sounds/freedesktop/stereo";

    // Both must outlive the output.
    CommandSoundOutput(CommandRunner& runner, const ProgramFinder& findProgram,
                       std::string soundFolder = freedesktopSoundFolder);

    bool isSystemOutputMuted() override;
    std::string cueFileType() const override;
    std::optional<std::string> systemSoundPath(const std::string& name) const override;
    PlaybackResult play(const std::string& path, float volume, double timeoutSeconds) override;

    // A volume as the shortest decimal text of the float, always with a point ("1.0", "0.25").
    static std::string volumeText(float volume);

  private:
    // Only aplay was found.
    bool playsWavOnly() const { return !pwPlay_ && !paplay_ && aplay_; }

    CommandRunner& runner_;
    std::string soundFolder_;
    std::optional<std::string> pwPlay_, paplay_, aplay_, wpctl_, pactl_;
};

}  // namespace velantrix
