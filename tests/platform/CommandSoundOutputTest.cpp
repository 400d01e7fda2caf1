/*
 * Checks how CommandSoundOutput picks a sound player, which arguments it passes and how it reports
 * the end of a play. The players are shell scripts written into a temporary bin folder, and the
 * program lookup searches only that folder. Which players exist therefore depends on which scripts
 * a test has written so far. Scripts stay for the rest of a test, so a player added later competes
 * with the ones already there. Theme sounds are looked up in a second temporary folder.
 */
#include "platform/linux/CommandSoundOutput.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/linux/SpawnCommandRunner.hpp"
#include "platform/testing/ChildProcessState.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using Kind = PlaybackResult::Kind;

// A folder of stand-in programs, and a sound theme folder.
struct CommandSoundOutputTest : ::testing::Test {
    testing::TempDir bin;
    testing::TempDir sounds;
    SpawnCommandRunner runner;

    // Each script gets a shell line and is made executable, or it would count as no program. A
    // failed ASSERT_EQ returns from this helper only, not from the test.
    void program(const std::string& name, const std::string& script) {
        const std::string path = bin.write(name, "#!/bin/sh\n" + script + "\n");
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // Records its arguments, one per line.
    void recordingPlayer(const std::string& name) {
        // The redirect with > replaces bin/args on each run, so a test reads only the latest
        // call's arguments, and a missing args file means the player never ran.
        program(name, "for a in \"$@\"; do echo \"$a\"; done > \"" + bin.str() + "/args\"");
    }
    // A new output is built for each check, after the scripts are in place, so the players seen
    // are the scripts present at that moment.
    CommandSoundOutput output() {
        const std::string folder = bin.str();
        return CommandSoundOutput(
            runner, [folder](std::string_view name) { return findProgramOnPath(name, folder); },
            sounds.str());
    }
};

TEST_F(CommandSoundOutputTest, PlaysWithTheFirstPlayerFoundAndItsOwnVolumeArgument) {
    recordingPlayer("aplay");
    EXPECT_EQ(output().play("/tmp/chime.wav", 0.5f, 20).kind, Kind::ended);
    EXPECT_EQ(bin.read("args"), "-q\n/tmp/chime.wav\n") << "aplay takes no volume";

    // With paplay added beside aplay, paplay is used, and the volume 0.25 becomes 0.25 × 65536 =
    // 16384 on its scale.
    recordingPlayer("paplay");
    EXPECT_EQ(output().play("/tmp/chime.caf", 0.25f, 20).kind, Kind::ended);
    EXPECT_EQ(bin.read("args"), "--volume=16384\n/tmp/chime.caf\n");

    // pw-play outranks both and takes the volume as a separate decimal argument, with 1.0 and 0.0
    // keeping their trailing zero.
    recordingPlayer("pw-play");
    for (const auto& [volume, text] : {std::pair{1.0f, "1.0"}, {0.25f, "0.25"}, {0.0f, "0.0"}}) {
        EXPECT_EQ(output().play("/tmp/chime.caf", volume, 20).kind, Kind::ended);
        EXPECT_EQ(bin.read("args"), "--volume\n" + std::string(text) + "\n/tmp/chime.caf\n");
    }
    // Every play waits for its player, so no exited child is left unreaped.
    EXPECT_TRUE(testing::noChildLeftToReap());
}

TEST_F(CommandSoundOutputTest, APlayerStillRunningAtItsTimeOutIsTerminatedAndReaped) {
    program("pw-play", "exec sleep 60");
    // sleep 60 outlasts the 0.2 time-out, and exec makes sleep the very process that was started,
    // so the process that gets terminated and reaped is the sleeping one.
    const auto result = output().play("/tmp/chime.caf", 1.0f, 0.2);
    EXPECT_EQ(result.kind, Kind::timedOut);
    EXPECT_TRUE(testing::noChildLeftToReap());
}

TEST_F(CommandSoundOutputTest, APlayerThatFailsSaysWhy) {
    program("pw-play", "echo 'Connection refused' >&2; exit 1");
    // The detail is the player's error output with its trailing line feed dropped.
    const auto refused = output().play("/tmp/chime.caf", 1.0f, 20);
    EXPECT_EQ(refused.kind, Kind::failed);
    EXPECT_EQ(refused.detail, "Connection refused");
    program("pw-play", "exit 3");
    // With no error output, the detail falls back to the exit status.
    const auto silent = output().play("/tmp/chime.caf", 1.0f, 20);
    EXPECT_EQ(silent.kind, Kind::failed);
    EXPECT_EQ(silent.detail, "exited 3");
}

TEST_F(CommandSoundOutputTest, WithoutAPlayerOrWithOneThatCannotStartNothingPlays) {
    // bin holds no scripts yet, so no player is found, and the detail names the three players
    // searched in order of preference.
    const auto none = output().play("/tmp/chime.caf", 1.0f, 5);
    EXPECT_EQ(none.kind, Kind::launchFailed);
    EXPECT_EQ(none.detail, "no sound player found (pw-play, paplay, aplay)");

    // Found, but not something the system can start.
    const std::string path = bin.write("pw-play", "not a program");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    // The file is executable but has neither a shell line nor a binary header, so starting it
    // fails, and that is reported as launchFailed, not failed.
    EXPECT_EQ(output().play("/tmp/chime.caf", 1.0f, 5).kind, Kind::launchFailed);
}

TEST_F(CommandSoundOutputTest, WithAplayAloneOnlyWavFilesArePlayedAndCuesAreRenderedAsWav) {
    recordingPlayer("aplay");
    sounds.write("bell.oga", "ogg");
    sounds.write("complete.wav", "wav");
    const auto out = output();
    EXPECT_EQ(out.cueFileType(), "wav");
    // With aplay alone, the theme's .oga sound is not offered while the .wav one is, and cues are
    // asked for as wav so that aplay can play them.
    EXPECT_FALSE(out.systemSoundPath("bell")) << "aplay would play it as raw noise";
    EXPECT_EQ(out.systemSoundPath("complete"), sounds.str() + "/complete.wav");
    // A file that is not WAV is refused before aplay starts, which the missing args file below
    // confirms.
    const auto refused = output().play("/tmp/chime.caf", 1.0f, 20);
    EXPECT_EQ(refused.kind, Kind::launchFailed);
    EXPECT_EQ(refused.detail, "aplay plays WAV files only: /tmp/chime.caf");
    EXPECT_FALSE(std::filesystem::exists(bin.str() + "/args")) << "aplay was not run";

    // Once paplay is also present, the restriction lifts: cues become caf and the .oga theme sound
    // is found again.
    recordingPlayer("paplay");
    EXPECT_EQ(output().cueFileType(), "caf");
    EXPECT_EQ(output().systemSoundPath("bell"), sounds.str() + "/bell.oga");
}

TEST_F(CommandSoundOutputTest, AsksWpctlElsePactlWhetherTheOutputIsMutedAndAnyFailureIsNotMuted) {
    // With neither wpctl nor pactl present, the answer is not muted.
    EXPECT_FALSE(output().isSystemOutputMuted()) << "neither program";

    program("pactl", "echo 'Mute: yes'");
    EXPECT_TRUE(output().isSystemOutputMuted());
    program("pactl", "echo 'Mute: no'");
    EXPECT_FALSE(output().isSystemOutputMuted());

    // For wpctl, muted is read from the [MUTED] marker in its volume line.
    program("wpctl", "echo 'Volume: 0.40 [MUTED]'");
    EXPECT_TRUE(output().isSystemOutputMuted());
    program("wpctl", "echo 'Volume: 0.40'");
    EXPECT_FALSE(output().isSystemOutputMuted());
    // A non-zero exit makes the answer not muted, even though the output carries the marker.
    program("wpctl", "echo 'Volume: 0.40 [MUTED]'; exit 1");
    EXPECT_FALSE(output().isSystemOutputMuted()) << "a failed query";
    EXPECT_TRUE(testing::noChildLeftToReap());
}

TEST_F(CommandSoundOutputTest, TheMuteQueryIsAskedInTheCLocaleWhateverTheUsersLanguage) {
    // A German locale is set for the scope, so a query that simply inherited the environment would
    // get German answers.
    testing::ScopedEnv german("LC_ALL", "de_DE.UTF-8");
    testing::ScopedEnv lang("LANG", "de_DE.UTF-8");
    // Each answers in the language its LC_ALL asks for, as the real programs do.
    const std::string answer = "if [ \"$LC_ALL\" = C ]; then echo '%s'; else echo '%s'; fi";
    // Fills the two %s slots in order, English first and then German.
    const auto localised = [&](const std::string& english, const std::string& german) {
        std::string script = answer;
        script.replace(script.find("%s"), 2, english);
        script.replace(script.find("%s"), 2, german);
        return script;
    };
    program("pactl", localised("Mute: yes", "Mute: ja"));
    EXPECT_TRUE(output().isSystemOutputMuted());
    program("pactl", localised("Mute: no", "Mute: nein"));
    EXPECT_FALSE(output().isSystemOutputMuted());
    // The German wpctl answer lacks the [MUTED] marker, so true here shows that the C locale
    // reached wpctl too.
    program("wpctl", localised("Volume: 0.40 [MUTED]", "Lautst\u00e4rke: 0.40 [STUMM]"));
    EXPECT_TRUE(output().isSystemOutputMuted());
    EXPECT_TRUE(testing::noChildLeftToReap());
}

TEST_F(CommandSoundOutputTest, FindsThemeSoundsByPlainNameOnly) {
    sounds.write("bell.oga", "ogg");
    sounds.write("complete.wav", "wav");
    // Writing a file inside folder.oga makes folder.oga a directory, which must not count as a
    // theme sound.
    sounds.write("folder.oga/inside", "");
    testing::TempDir outside;
    outside.write("secret.oga", "");
    const auto out = output();
    EXPECT_EQ(out.systemSoundPath("bell"), sounds.str() + "/bell.oga");
    EXPECT_EQ(out.systemSoundPath("complete"), sounds.str() + "/complete.wav");
    EXPECT_FALSE(out.systemSoundPath("missing"));
    EXPECT_FALSE(out.systemSoundPath("folder")) << "not a file";
    // secret.oga exists, but reaching it means climbing out of the theme folder with .., so the
    // lookup refuses it.
    EXPECT_FALSE(out.systemSoundPath("../" + outside.path().filename().string() + "/secret"));
    // An empty name is refused as well.
    EXPECT_FALSE(out.systemSoundPath(""));
}

}  // namespace
}  // namespace velantrix
