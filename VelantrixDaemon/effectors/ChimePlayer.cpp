/*
 * Runs the daemon's sounds off the main loop. Each public call clamps the volume, copies a Job
 * into a BackgroundWork task and returns; the Job holds the logger, pointers to the output and
 * encoder, and the cue folder. Inside the task a muted output skips the sound. Otherwise a named
 * system sound is tried first; for "default", or a name the output cannot find, the cue is
 * rendered through ChimeSynth into the folder. The pre-sleep cue also arms a scheduler time-out
 * and posts its finish back to the main loop, so done runs there.
 */
#include "VelantrixDaemon/effectors/ChimePlayer.hpp"

#include <algorithm>
#include <cmath>

#include "shared/model/OnceResumer.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

constexpr const char* kDefaultSound = "default";

std::string volumeText(float volume) {
    // The float is widened and printed with six decimals, so 0.5 is logged as "0.500000".
    return std::to_string(static_cast<double>(volume));
}

// The volume as played: clamped to 0...1, not a number counts as 1.
float clampVolume(float volume) {
    if (std::isnan(volume))
        return 1.0f;
    // For example, 1.7 plays as 1 and -0.2 as 0.
    return std::clamp(volume, 0.0f, 1.0f);
}

// The file a cue is rendered to: "velantrix-" + the cue's raw value + ".caf" (".wav" for a
// player that takes nothing else).
std::string cueFileName(ChimeSynth::Cue cue, const std::string& type) {
    // The type comes from the output's cueFileType, so one cue may be "velantrix-<cue>.caf" or
    // "velantrix-<cue>.wav" depending on the player.
    return "velantrix-" + std::string(rawValue(cue)) + "." + type;
}

}  // namespace

ChimePlayer::ChimePlayer(Scheduler& scheduler, SoundOutput& output, SoundFileEncoder& encoder,
                         BackgroundWork& work, std::optional<PrivateFolder> cueFolder)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "Chime"),
      scheduler_(scheduler),
      output_(output),
      encoder_(encoder),
      work_(work),
      cueFolder_(std::move(cueFolder)) {}

std::optional<std::string> ChimePlayer::Job::renderCue(ChimeSynth::Cue cue, float volume) const {
    // Rendered afresh every time; the file is replaced whole, so a player still reading the
    // previous one is not disturbed.
    std::optional<std::string> path;
    // Without a cue folder the path stays empty and the error below is logged.
    if (cueFolder)
        path = ChimeSynth::render(cue, *encoder, *cueFolder,
                                  cueFileName(cue, output->cueFileType()), volume);
    if (!path)
        log.error("cue render — synthesis/write failed for " + std::string(rawValue(cue)));
    return path;
}

void ChimePlayer::Job::play(const std::string& path, float volume, double timeoutSeconds) const {
    const PlaybackResult result = output->play(path, volume, timeoutSeconds);
    // A normal end logs nothing; the other outcomes are only logged, since nothing waits on a
    // failed sound.
    switch (result.kind) {
        case PlaybackResult::Kind::ended:
            break;
        case PlaybackResult::Kind::failed:
            log.error("player failed: " + result.detail);
            break;
        case PlaybackResult::Kind::timedOut:
            log.notice("player still running at its time-out — terminated");
            break;
        case PlaybackResult::Kind::launchFailed:
            log.error("player failed to launch: " + result.detail);
            break;
    }
}

void ChimePlayer::playLidCloseChime(const std::string& sound, float volume) {
    volume = clampVolume(volume);
    work_.run([job = job(), sound, volume] {
        if (job.output->isSystemOutputMuted()) {
            job.log.notice("lid-close chime skipped — system output muted");
            return;
        }
        // A named sound the output does not find falls back to the synthesised chime rather than
        // staying silent.
        if (sound != kDefaultSound) {
            if (auto path = job.output->systemSoundPath(sound)) {
                job.log.notice("playing lid-close system sound '" + sound + "' at volume " +
                               volumeText(volume));
                job.play(*path, volume, chimeTimeout);
                return;
            }
        }
        if (auto path = job.renderCue(ChimeSynth::Cue::lidClose, volume)) {
            job.log.notice("playing lid-close two-tone chime at volume " + volumeText(volume));
            // The volume is in the samples already.
            job.play(*path, 1.0f, chimeTimeout);
        } else {
            job.log.error("lid-close chime — failed to render two-tone");
        }
    });
}

void ChimePlayer::playPreSleepCue(const std::string& sound, std::optional<ChimeSynth::Cue> cue,
                                  float volume, double timeoutSeconds, std::function<void()> done) {
    volume = clampVolume(volume);
    // Whichever comes first, the end of the job or the time-out, finishes the wait.
    auto finish = std::make_shared<OnceResumer<void>>(std::move(done));
    // Both the timer and the job resume the same shared resumer, whichever reaches it first.
    scheduler_.after(timeoutSeconds, [finish] { finish->resume(); });
    // The job runs off the main loop, so its finish is posted to the scheduler rather than run in
    // the worker. This keeps done on the main loop.
    auto finishOnMainLoop = [finish, scheduler = &scheduler_] {
        scheduler->post([finish] { finish->resume(); });
    };
    // Every path through the job, muted, failed or played, ends by calling finishOnMainLoop, so
    // done never depends on the timer alone.
    work_.run([job = job(), sound, cue, volume, timeoutSeconds, finishOnMainLoop] {
        if (job.output->isSystemOutputMuted()) {
            job.log.notice("pre-sleep cue skipped — system output muted");
            finishOnMainLoop();
            return;
        }
        std::optional<std::string> path;
        float playbackVolume = volume;
        if (sound != kDefaultSound)
            path = job.output->systemSoundPath(sound);
        if (!path) {
            // An absent cue falls back to sleepWorkComplete. Rendered samples already carry the
            // volume, so the player gets 1.0.
            path = job.renderCue(cue.value_or(ChimeSynth::Cue::sleepWorkComplete), volume);
            playbackVolume = 1.0f;
        }
        if (!path) {
            job.log.error("pre-sleep cue — failed to render '" + sound + "'");
        } else {
            job.log.notice("playing pre-sleep cue '" + sound + "' at volume " + volumeText(volume));
            // The same timeoutSeconds bounds the player, so the player's own time-out and the
            // scheduler timer both use that length.
            job.play(*path, playbackVolume, timeoutSeconds);
        }
        finishOnMainLoop();
    });
}

}  // namespace velantrix
