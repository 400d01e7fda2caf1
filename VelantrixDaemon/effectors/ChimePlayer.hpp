#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VelantrixDaemon/effectors/ChimeSynthesizer.hpp"
#include "platform/BackgroundWork.hpp"
#include "platform/Logger.hpp"
#include "platform/PrivateFolder.hpp"
#include "platform/Scheduler.hpp"
#include "platform/SoundFileEncoder.hpp"
#include "platform/SoundOutput.hpp"

namespace velantrix {

// Plays the daemon's two sounds: the lid-close chime (fire and forget) and the pre-sleep cue
// (waited for, up to a time-out). Either is a named system sound or a synthesised cue rendered
// to a file in a per-user folder. Nothing plays while the output is muted. Called on the main
// loop; everything that may block (the mute question, rendering, the player) runs as a
// background job, so the main loop never waits. Players are always reaped (a player that
// outlives its time-out is terminated).
class ChimePlayer {
  public:
    // How long the coordinator waits for the pre-sleep cue.
    static constexpr double defaultCueTimeout = 6.0;
    // How long a lid-close chime's player may run before it is terminated.
    static constexpr double chimeTimeout = 30.0;

    // cueFolder: the user's own folder where rendered cues go as "velantrix-<cue>.caf", written
    // by the encoder; without one, cues cannot be rendered (logged when asked for). The
    // scheduler, the output, the encoder and the background work must outlive the jobs the
    // player starts.
    ChimePlayer(Scheduler& scheduler, SoundOutput& output, SoundFileEncoder& encoder,
                BackgroundWork& work, std::optional<PrivateFolder> cueFolder);
    ChimePlayer(const ChimePlayer&) = delete;
    ChimePlayer& operator=(const ChimePlayer&) = delete;

    // sound: the settings' chime name ("default" for the synthesised chime); volume: 0...1
    // (clamped; not a number counts as 1). Returns at once; the sound plays on.
    void playLidCloseChime(const std::string& sound, float volume);
    // sound: "default" for the synthesised cue (cue, else sleepWorkComplete), any other text
    // names a system sound. done runs once on the main loop: when the sound has finished, when
    // timeoutSeconds have passed since the call (the player is terminated at its own time-out),
    // or soon when nothing plays.
    void playPreSleepCue(const std::string& sound, std::optional<ChimeSynth::Cue> cue, float volume,
                         double timeoutSeconds, std::function<void()> done);

  private:
    // What a background job needs, copied into it.
    struct Job {
        Logger log;
        SoundOutput* output;
        SoundFileEncoder* encoder;
        std::optional<PrivateFolder> cueFolder;

        std::optional<std::string> renderCue(ChimeSynth::Cue cue, float volume) const;
        void play(const std::string& path, float volume, double timeoutSeconds) const;
    };
    Job job() const { return {log_, &output_, &encoder_, cueFolder_}; }

    Logger log_;
    Scheduler& scheduler_;
    SoundOutput& output_;
    SoundFileEncoder& encoder_;
    BackgroundWork& work_;
    std::optional<PrivateFolder> cueFolder_;
};

}  // namespace velantrix
