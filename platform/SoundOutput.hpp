#pragma once

#include <optional>
#include <string>

namespace velantrix {

// How one playback ended.
struct PlaybackResult {
    enum class Kind {
        // The player ended by itself, successfully.
        ended,
        // The player ended by itself with a failure; detail is what it said, or its status.
        failed,
        // The player was still running at the time-out; it was terminated and reaped.
        timedOut,
        // No player could be started; detail says why.
        launchFailed,
    };
    Kind kind = Kind::ended;
    std::string detail;
};

// The system's sound output: whether it is muted, its named sounds, and a command-line player.
class SoundOutput {
  public:
    virtual ~SoundOutput() = default;
    // True only when the default output is known to be muted; any failure to find out counts as
    // not muted.
    virtual bool isSystemOutputMuted() = 0;
    // The type of file a rendered cue must be for the player: "caf", or "wav" for a player that
    // reads WAV files only.
    virtual std::string cueFileType() const { return "caf"; }
    // The file of the system sound of that name, or absent when there is none.
    virtual std::optional<std::string> systemSoundPath(const std::string& name) const = 0;
    // Plays the sound file at the playback volume (0...1) and returns when the player has ended,
    // or once it was still running after timeoutSeconds and has been terminated. Blocks: run it
    // away from the main loop. The player process is always reaped before this returns.
    virtual PlaybackResult play(const std::string& path, float volume, double timeoutSeconds) = 0;
};

}  // namespace velantrix
