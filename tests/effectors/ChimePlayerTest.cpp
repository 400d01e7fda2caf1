/*
 * Exercises ChimePlayer against a fake sound output, a manual scheduler and background work that
 * runs only when a test calls runAll, so each test decides when jobs and main-loop tasks happen.
 * Synthesised chimes are rendered into the private runtime folder as velantrix-<cue>.<type> and
 * handed to the output, while a known system sound goes to the output by its own path with nothing
 * written. A pre-sleep cue reports its end through a callback counted in done, and the tests
 * expect that callback on the main loop, once, at playback's end or at the cue time-out, whichever
 * comes first. A last test repeats the hanging case with the real runner, a real thread and an
 * asio loop.
 */
#include "VelantrixDaemon/effectors/ChimePlayer.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/AsioScheduler.hpp"
#include "platform/linux/CommandSoundOutput.hpp"
#include "platform/linux/LibsndfileEncoder.hpp"
#include "platform/linux/SpawnCommandRunner.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ChildProcessState.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::ManualBackgroundWork;
using testing::ManualClock;
using testing::ManualScheduler;

// One call to the output as recorded; fileExisted is sampled at the moment of the call, so a test
// can check the rendered file was already on disk when playback began.
struct Play {
    std::string path;
    float volume;
    double timeout;
    bool fileExisted;
};

class FakeSoundOutput final : public SoundOutput {
  public:
    bool muted = false;
    std::string cueType = "caf";
    // Name-to-path table for systemSoundPath; a name not in it gives nullopt, which the tests show
    // makes the player fall back to a synthesised chime.
    std::map<std::string, std::string> systemSounds;
    // Returned unchanged by every play call; it stays default-constructed unless a test sets a
    // failure or time-out.
    PlaybackResult result;
    std::vector<Play> plays;

    bool isSystemOutputMuted() override { return muted; }
    std::string cueFileType() const override { return cueType; }
    std::optional<std::string> systemSoundPath(const std::string& name) const override {
        const auto found = systemSounds.find(name);
        if (found == systemSounds.end())
            return std::nullopt;
        return found->second;
    }
    // Records the call and returns at once, so a "playback" ends exactly when the background job
    // that made it runs.
    PlaybackResult play(const std::string& path, float volume, double timeout) override {
        plays.push_back({path, volume, timeout, std::filesystem::exists(path)});
        return result;
    }
};

// Members are built in declaration order, so the clock, scheduler, output, encoder, work and
// runtime folder all exist before the player that takes them.
struct ChimePlayerTest : ::testing::Test {
    ManualClock clock;
    ManualScheduler scheduler{clock};
    FakeSoundOutput output;
    ManualBackgroundWork work;
    testing::TempDir runtime;
    LibsndfileEncoder encoder{Logger("morvane.velantrix.daemon", "Chime")};
    ChimePlayer player{scheduler, output, encoder, work, PrivateFolder::open(runtime.str())};
    testing::ScopedLogCapture logs;
    int done = 0;

    // "bell" is the only known system sound; every other name falls back to a chime.
    void SetUp() override { output.systemSounds["bell"] = "/sounds/bell.oga"; }

    // Every cue in these tests uses the default time-out and counts its completion in done.
    void playCue(const std::string& sound, std::optional<ChimeCue> cue, float volume = 0.5f) {
        player.playPreSleepCue(sound, cue, volume, ChimePlayer::defaultCueTimeout,
                               [this] { ++done; });
    }
    // True when any "Chime" message equals the text exactly, not merely contains it.
    bool logged(const std::string& message) {
        const auto said = logs.sink().messages("Chime");
        return std::find(said.begin(), said.end(), message) != said.end();
    }
};

TEST_F(ChimePlayerTest, WhileMutedNothingIsRenderedOrPlayedAndTheCueFinishesAtOnce) {
    output.muted = true;
    player.playLidCloseChime("default", 1.0f);
    playCue("default", ChimeCue::sleepHoldExpired);
    EXPECT_TRUE(logs.sink().lines().empty()) << "even the mute question is a background job";
    work.runAll();
    EXPECT_TRUE(output.plays.empty());
    // The runtime folder stays empty: a muted output means no file is even rendered.
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
    EXPECT_EQ(done, 0) << "finished through the main loop, never from the job";
    // The job only posts the completion; runDue is what delivers it.
    scheduler.runDue();
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(logged("lid-close chime skipped — system output muted"));
    EXPECT_TRUE(logged("pre-sleep cue skipped — system output muted"));
}

TEST_F(ChimePlayerTest, TheSynthesisedChimeIsRenderedIntoTheUsersFolderAndPlayedAtFullVolume) {
    player.playLidCloseChime("default", 0.5f);
    player.playLidCloseChime("no-such-sound", 0.5f);  // falls back to the same chime
    // runAll returns how many jobs it ran: each chime request makes its own job.
    EXPECT_EQ(work.runAll(), 2u) << "a second chime plays alongside the first";
    ASSERT_EQ(output.plays.size(), 2u);
    for (const auto& play : output.plays) {
        EXPECT_EQ(play.path, runtime.str() + "/velantrix-lidClose.caf");
        EXPECT_TRUE(play.fileExisted);
        EXPECT_EQ(play.volume, 1.0f) << "the volume is in the samples";
        EXPECT_EQ(play.timeout, ChimePlayer::chimeTimeout);
    }
    // Volumes are logged with six decimals, so 0.5 appears as 0.500000.
    EXPECT_TRUE(logged("playing lid-close two-tone chime at volume 0.500000"));
}

TEST_F(ChimePlayerTest, ACueIsRenderedAsTheFileTypeThePlayerTakes) {
    // With the output asking for "wav", both the chime and the cue get a .wav name, and the
    // read-back below shows the encoder chose WAV by that suffix.
    output.cueType = "wav";
    player.playLidCloseChime("default", 0.5f);
    playCue("default", ChimeCue::sleepHoldExpired);
    work.runAll();
    ASSERT_EQ(output.plays.size(), 2u);
    EXPECT_EQ(output.plays[0].path, runtime.str() + "/velantrix-lidClose.wav");
    EXPECT_EQ(output.plays[1].path, runtime.str() + "/velantrix-sleepHoldExpired.wav");
    // sf_open fills info from the header; only the major format bits are compared.
    SF_INFO info{};
    SNDFILE* file = sf_open(output.plays[0].path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
}

TEST_F(ChimePlayerTest, ASystemSoundIsPlayedAtTheClampedVolume) {
    struct Case {
        float volume;
        float played;
        std::string text;
    };
    // Each case gives the requested volume, the volume the output should receive and its logged
    // text: 1.7 clamps to 1.0, -3.0 to 0.0, and NaN is played at full volume.
    const Case cases[] = {{1.7f, 1.0f, "1.000000"},
                          {0.25f, 0.25f, "0.250000"},
                          {-3.0f, 0.0f, "0.000000"},
                          {std::numeric_limits<float>::quiet_NaN(), 1.0f, "1.000000"}};
    for (const auto& c : cases) {
        // Plays are cleared so each case sees only its own play; logs are kept, so a message from
        // an earlier case would also match.
        output.plays.clear();
        player.playLidCloseChime("bell", c.volume);
        work.runAll();
        ASSERT_EQ(output.plays.size(), 1u);
        EXPECT_EQ(output.plays[0].path, "/sounds/bell.oga");
        EXPECT_EQ(output.plays[0].volume, c.played);
        EXPECT_TRUE(logged("playing lid-close system sound 'bell' at volume " + c.text));
    }
    // A system sound is played from its own path, so nothing is rendered.
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path())) << "nothing rendered";
}

TEST_F(ChimePlayerTest, ThePreSleepCueFallsBackToTheGivenCueElseWorkComplete) {
    // "missing" is unknown and falls back to the given cue; "default" with no cue falls back to
    // sleepWorkComplete; "bell" is known and plays as a system sound at the given volume, whereas
    // rendered cues play at 1.0.
    playCue("missing", ChimeCue::sleepSafetyCutout);
    playCue("default", std::nullopt, 0.25f);
    playCue("bell", ChimeCue::sleepSafetyCutout, 0.25f);
    work.runAll();
    ASSERT_EQ(output.plays.size(), 3u);
    EXPECT_EQ(output.plays[0].path, runtime.str() + "/velantrix-sleepSafetyCutout.caf");
    EXPECT_EQ(output.plays[0].volume, 1.0f);
    EXPECT_EQ(output.plays[1].path, runtime.str() + "/velantrix-sleepWorkComplete.caf");
    EXPECT_EQ(output.plays[2].path, "/sounds/bell.oga");
    EXPECT_EQ(output.plays[2].volume, 0.25f);
    for (const auto& play : output.plays)
        EXPECT_EQ(play.timeout, ChimePlayer::defaultCueTimeout);
    // The log names the requested sound and volume even when a fallback cue is what plays.
    EXPECT_TRUE(logged("playing pre-sleep cue 'missing' at volume 0.500000"));
    EXPECT_TRUE(logged("playing pre-sleep cue 'default' at volume 0.250000"));
    // All three completions are delivered by one pass of the main loop.
    scheduler.runDue();
    EXPECT_EQ(done, 3);
}

TEST_F(ChimePlayerTest, ThePreSleepCueFinishesWhenThePlayerEndsOnce) {
    playCue("default", ChimeCue::sleepUserAction);
    scheduler.runDue();
    EXPECT_EQ(done, 0) << "waits for the player";
    // The job plays and posts the completion, which the next runDue delivers.
    work.runAll();
    scheduler.runDue();
    EXPECT_EQ(done, 1);
    scheduler.advance(ChimePlayer::defaultCueTimeout);
    EXPECT_EQ(done, 1) << "the time-out after the end does nothing";
}

TEST_F(ChimePlayerTest, APlayerThatHangsDelaysTheCueByTheTimeOutAndNoLonger) {
    // timedOut stands for a player terminated at its own time-out; the fake returns it only once
    // runAll runs the job.
    output.result = {PlaybackResult::Kind::timedOut, ""};
    playCue("default", ChimeCue::sleepUserAction);
    // The job is still busy (asking about muting, or playing) when the time comes.
    scheduler.advance(ChimePlayer::defaultCueTimeout - 0.01);
    EXPECT_EQ(done, 0);
    // The last 0.01 s reaches exactly defaultCueTimeout, which ends the wait although the job has
    // not run.
    scheduler.advance(0.01);
    EXPECT_EQ(done, 1);
    // The player, terminated at its own time-out, ends the job later: nothing more happens.
    work.runAll();
    scheduler.runDue();
    EXPECT_EQ(done, 1);
    // The timedOut result is still logged once the job finally runs.
    EXPECT_TRUE(logged("player still running at its time-out — terminated"));
}

TEST_F(ChimePlayerTest, APlayerThatCannotStartOrFailsIsLoggedAndEndsTheWait) {
    struct Case {
        PlaybackResult result;
        std::string message;
    };
    // Both failure kinds log with their own prefix and the detail text, and both still end the
    // cue's wait.
    const Case cases[] = {
        {{PlaybackResult::Kind::launchFailed, "no sound player found"},
         "player failed to launch: no sound player found"},
        {{PlaybackResult::Kind::failed, "Connection refused"}, "player failed: Connection refused"},
    };
    for (const auto& c : cases) {
        output.result = c.result;
        playCue("default", ChimeCue::sleepWorkComplete);
        work.runAll();
        scheduler.runDue();
        EXPECT_TRUE(logged(c.message));
    }
    // done is not reset between cases, so 2 means each case completed its cue once.
    EXPECT_EQ(done, 2);
}

// A link left where a cue goes (by another user, before the folder was the user's) is replaced
// by the cue: the file it points to is never written.
TEST_F(ChimePlayerTest, ACueReplacesALinkAtItsNameAndNeverWritesThroughIt) {
    testing::TempDir home;
    // write returns the full path of the file it made.
    const std::string victim = home.write(".bashrc", "alias ls='ls -F'\n");
    const std::string cue = runtime.str() + "/velantrix-lidClose.caf";
    // The link sits at the cue's exact name and points at a file outside the runtime folder.
    ASSERT_EQ(::symlink(victim.c_str(), cue.c_str()), 0);
    player.playLidCloseChime("default", 1.0f);
    work.runAll();
    ASSERT_EQ(output.plays.size(), 1u);
    EXPECT_EQ(output.plays[0].path, cue);
    // symlink_status looks at the name itself rather than its target, so a regular file here means
    // the link was replaced.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(cue)));
    struct stat info {};
    ASSERT_EQ(::lstat(cue.c_str(), &info), 0);
    // The mask 07777 keeps all permission bits, including setuid, setgid and sticky; the cue must
    // be read-write for its owner only.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(testing::readFile(victim), "alias ls='ls -F'\n");
}

TEST_F(ChimePlayerTest, ACueThatCannotBeRenderedIsLoggedAndNothingPlays) {
    // The encoder is given a library name that cannot be loaded, so every encoding fails.
    LibsndfileEncoder withoutLibrary{Logger("morvane.velantrix.daemon", "Chime"),
                                     "libvelantrix-no-such-library.so.1"};
    struct Case {
        std::string what;
        SoundFileEncoder& encoder;
        std::optional<PrivateFolder> folder;
        std::string reason;
    };
    // Cases: no private folder at all, and a folder with an encoder that cannot load its library.
    // Each must play nothing, log both render failures, and still end the cue's wait once.
    const Case cases[] = {
        {"no folder of the user's to render into", encoder, std::nullopt, ""},
        {"no sound file library", withoutLibrary, PrivateFolder::open(runtime.str()),
         "synthesised chimes cannot be written — libvelantrix-no-such-library.so.1: cannot open "
         "shared object file: No such file or directory"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so its checks see only that case's lines.
        testing::ScopedLogCapture caseLogs;
        const auto caseLogged = [&](const std::string& message) {
            // Only error-level messages count here.
            const auto said = caseLogs.sink().messages("Chime", LogLevel::error);
            return std::find(said.begin(), said.end(), message) != said.end();
        };
        done = 0;
        // A player for each case, built with that case's encoder and folder.
        ChimePlayer failing{scheduler, output, c.encoder, work, c.folder};
        failing.playLidCloseChime("default", 1.0f);
        failing.playPreSleepCue("default", ChimeCue::sleepHoldExpired, 1.0f, 6.0,
                                [this] { ++done; });
        work.runAll();
        EXPECT_TRUE(output.plays.empty()) << c.what;
        scheduler.runDue();
        EXPECT_EQ(done, 1) << c.what;
        EXPECT_TRUE(caseLogged("cue render — synthesis/write failed for lidClose")) << c.what;
        EXPECT_TRUE(caseLogged("lid-close chime — failed to render two-tone")) << c.what;
        EXPECT_TRUE(caseLogged("cue render — synthesis/write failed for sleepHoldExpired"))
            << c.what;
        EXPECT_TRUE(caseLogged("pre-sleep cue — failed to render 'default'")) << c.what;
        // The folder case gives no extra reason, so only the four common messages are checked for
        // it.
        if (!c.reason.empty()) {
            EXPECT_TRUE(caseLogged(c.reason)) << c.what;
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path())) << "nothing rendered";
}

// The real pieces: a player that hangs, run by the real runner on a real background thread,
// with the wait on a real main loop.
TEST(ChimePlayerOnLinuxTest, AHangingPlayerEndsTheWaitAtTheTimeOutAndIsTerminatedAndReaped) {
    testing::TempDir bin;
    testing::TempDir runtime;
    // A fake pw-play that runs sleep 60, so it outlives the 0.3 s cue time-out.
    const std::string player = bin.write("pw-play", "#!/bin/sh\nexec sleep 60\n");
    ASSERT_EQ(::chmod(player.c_str(), 0755), 0);
    SpawnCommandRunner runner;
    // Programs are looked up only in the bin folder, so the fake script is found in place of any
    // installed player.
    CommandSoundOutput output(runner, [folder = bin.str()](std::string_view name) {
        return findProgramOnPath(name, folder);
    });
    asio::io_context io;
    AsioScheduler scheduler(io);
    int done = 0;
    {
        LibsndfileEncoder encoder(Logger("morvane.velantrix.daemon", "Chime"));
        ThreadBackgroundWork work;
        ChimePlayer chimes(scheduler, output, encoder, work, PrivateFolder::open(runtime.str()));
        chimes.playPreSleepCue("default", ChimeCue::sleepWorkComplete, 1.0f, 0.3, [&] { ++done; });
        io.run_one();  // the first of the time-out and the player's end
        EXPECT_EQ(done, 1);
    }  // waits for the background job: the player has been terminated and reaped
    // Drains whatever is left on the loop, so a second completion posted by the job would show up
    // as done == 2.
    io.restart();
    io.run();
    EXPECT_EQ(done, 1);
    // The cue was rendered before the hanging player was started.
    EXPECT_TRUE(std::filesystem::exists(runtime.str() + "/velantrix-sleepWorkComplete.caf"));
    // The terminated player was reaped, leaving no child process behind.
    EXPECT_TRUE(testing::noChildLeftToReap());
}

}  // namespace
}  // namespace velantrix
