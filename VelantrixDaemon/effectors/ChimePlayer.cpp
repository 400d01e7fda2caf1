#include "VelantrixDaemon/effectors/ChimePlayer.hpp"

#include <algorithm>
#include <cmath>

#include "shared/model/OnceResumer.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

constexpr const char* kDefaultSound = "default";

std::string volumeText(float volume) {
    return std::to_string(static_cast<double>(volume));
}

}  // namespace

ChimePlayer::ChimePlayer(Scheduler& scheduler, SoundOutput& output, BackgroundWork& work,
                         std::string cueFolder)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "Chime"),
      scheduler_(scheduler),
      output_(output),
      work_(work),
      cueFolder_(std::move(cueFolder)) {}

ChimePlayer::~ChimePlayer() = default;

float ChimePlayer::clampVolume(float volume) {
    if (std::isnan(volume))
        return 1.0f;
    return std::clamp(volume, 0.0f, 1.0f);
}

std::string ChimePlayer::cuePath(ChimeSynth::Cue cue) const {
    return cueFolder_ + "/velantrix-" + std::string(rawValue(cue)) + ".caf";
}

std::optional<std::string> ChimePlayer::renderCue(ChimeSynth::Cue cue, float volume) {
    // Rendered afresh every time; the file is replaced whole, so a player still reading the
    // previous one is not disturbed.
    auto path = ChimeSynth::render(cue, cuePath(cue), volume);
    if (!path)
        log_.error("cue render — synthesis/write failed for " + std::string(rawValue(cue)));
    return path;
}

void ChimePlayer::playLidCloseChime(const std::string& sound, float volume) {
    volume = clampVolume(volume);
    if (output_.isSystemOutputMuted()) {
        log_.notice("lid-close chime skipped — system output muted");
        return;
    }
    if (sound != kDefaultSound) {
        if (auto path = output_.systemSoundPath(sound)) {
            log_.notice("playing lid-close system sound '" + sound + "' at volume " +
                        volumeText(volume));
            launch(*path, volume, chimeTimeout, {});
            return;
        }
    }
    if (auto path = renderCue(ChimeSynth::Cue::lidClose, volume)) {
        log_.notice("playing lid-close two-tone chime at volume " + volumeText(volume));
        // The volume is in the samples already.
        launch(*path, 1.0f, chimeTimeout, {});
    } else {
        log_.error("lid-close chime — failed to render two-tone");
    }
}

void ChimePlayer::playPreSleepCue(const std::string& sound, std::optional<ChimeSynth::Cue> cue,
                                  float volume, double timeoutSeconds, std::function<void()> done) {
    volume = clampVolume(volume);
    if (output_.isSystemOutputMuted()) {
        log_.notice("pre-sleep cue skipped — system output muted");
        scheduler_.post(std::move(done));
        return;
    }
    std::optional<std::string> path;
    float playbackVolume = volume;
    if (sound != kDefaultSound)
        path = output_.systemSoundPath(sound);
    if (!path) {
        path = renderCue(cue.value_or(ChimeSynth::Cue::sleepWorkComplete), volume);
        playbackVolume = 1.0f;
        if (!path) {
            log_.error("pre-sleep cue — failed to render '" + sound + "'");
            scheduler_.post(std::move(done));
            return;
        }
    }
    log_.notice("playing pre-sleep cue '" + sound + "' at volume " + volumeText(volume));

    // Whichever comes first, the player's end or the time-out, finishes the wait; the player
    // itself is terminated at the same time-out.
    auto finish = std::make_shared<OnceResumer<void>>(std::move(done));
    scheduler_.after(timeoutSeconds, [finish] { finish->resume(); });
    launch(*path, playbackVolume, timeoutSeconds, [finish] { finish->resume(); });
}

void ChimePlayer::launch(const std::string& path, float volume, double timeoutSeconds,
                         std::function<void()> ended) {
    std::weak_ptr<ChimePlayer*> self = self_;
    work_.run([self, output = &output_, scheduler = &scheduler_, path, volume, timeoutSeconds,
               ended = std::move(ended)] {
        const PlaybackResult result = output->play(path, volume, timeoutSeconds);
        scheduler->post([self, result, ended] {
            if (auto player = self.lock()) {
                if (result.kind == PlaybackResult::Kind::launchFailed)
                    (*player)->log_.error("player failed to launch: " + result.detail);
                else if (result.kind == PlaybackResult::Kind::timedOut)
                    (*player)->log_.notice("player still running at its time-out — terminated");
            }
            if (ended)
                ended();
        });
    });
}

}  // namespace velantrix
