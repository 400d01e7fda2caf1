/*
 * Plays sound files and asks whether the default audio output is muted by running external
 * command-line programs through a CommandRunner. The constructor looks up each program once; play
 * and isSystemOutputMuted each take the first program found in a fixed order of preference and
 * turn the command's result into their own answer. systemSoundPath maps a plain sound name to a
 * file in the sound folder, keeping to WAV when playsWavOnly says so, and cueFileType follows the
 * same test.
 */
#include "platform/linux/CommandSoundOutput.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

namespace velantrix {
namespace {

// The mute question must not hold the caller up for long.
constexpr std::chrono::milliseconds kQueryTimeout{2000};
// Passed as terminateGrace to every playback run; the mute query uses its own 500 ms.
constexpr std::chrono::milliseconds kPlayerTerminateGrace{1000};

// stat follows symbolic links, so a link to a regular file counts; a missing file, a directory or
// a failing stat give false.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A sound name is one plain file name, never a path.
bool isPlainName(const std::string& name) {
    // Joined as folder + "/" + name + extension, a name passing this test names a file directly
    // inside the sound folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The suffix test is case-sensitive: "a.WAV" fails it.
bool isWavPath(const std::string& path) {
    return path.ends_with(".wav");
}

std::chrono::milliseconds durationOf(double seconds) {
    // Negated so that NaN, zero and negatives all give 0 ms; larger values are capped at an hour,
    // e.g. 2.5 gives 2500 ms and 5000 gives 3600000 ms.
    if (!(seconds > 0))
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 3600.0) * 1000.0));
}

}  // namespace

CommandSoundOutput::CommandSoundOutput(CommandRunner& runner, const ProgramFinder& findProgram,
                                       std::string soundFolder)
    : runner_(runner),
      soundFolder_(std::move(soundFolder)),
      pwPlay_(findProgram("pw-play")),
      paplay_(findProgram("paplay")),
      aplay_(findProgram("aplay")),
      wpctl_(findProgram("wpctl")),
      pactl_(findProgram("pactl")) {}

bool CommandSoundOutput::isSystemOutputMuted() {
    std::string program;
    std::vector<std::string> arguments;
    std::string mutedAnswer;
    // wpctl is asked first and pactl only when wpctl was not found; with neither, the output
    // counts as not muted.
    if (wpctl_) {
        program = *wpctl_;
        arguments = {"get-volume", "@DEFAULT_AUDIO_SINK@"};
        mutedAnswer = "[MUTED]";  // "Volume: 0.40 [MUTED]"
    } else if (pactl_) {
        program = *pactl_;
        arguments = {"get-sink-mute", "@DEFAULT_SINK@"};
        mutedAnswer = "Mute: yes";
    } else {
        return false;
    }
    CommandOptions options;
    options.timeout = kQueryTimeout;
    options.terminateGrace = std::chrono::milliseconds(500);
    options.mergeStandardOutput = true;
    options.standardErrorLimit = 4096;
    // The answer is read for its English words: under another locale pactl says "Mute: ja".
    options.environment = {{"LC_ALL", "C"}};
    try {
        const auto result = runner_.run(program, arguments, options);
        // Standard output is merged, so the answer is searched for in standardError; a failed run,
        // a timeout or a launch error all count as not muted.
        return result.succeeded() && result.standardError.find(mutedAnswer) != std::string::npos;
    } catch (const std::system_error&) {
        return false;
    }
}

std::string CommandSoundOutput::cueFileType() const {
    return playsWavOnly() ? "wav" : "caf";
}

std::optional<std::string> CommandSoundOutput::systemSoundPath(const std::string& name) const {
    if (!isPlainName(name))
        return std::nullopt;
    // Extensions are tried in this order and the first regular file wins, so name.oga is chosen
    // over name.wav when both exist.
    for (const char* extension : {".oga", ".ogg", ".wav"}) {
        if (playsWavOnly() && std::string_view(extension) != ".wav")
            continue;
        std::string path = soundFolder_ + "/" + name + extension;
        if (isRegularFile(path))
            return path;
    }
    return std::nullopt;
}

std::string CommandSoundOutput::volumeText(float volume) {
    char text[32];
    // Without a format, to_chars writes the shortest text that reads back as the same float: 0.5f
    // as "0.5", 1.0f as "1", which becomes "1.0" below.
    const auto end = std::to_chars(text, text + sizeof text, volume).ptr;
    std::string result(text, end);
    if (result.find_first_of(".e") == std::string::npos)  // "1" but not "1e-05"
        result += ".0";
    return result;
}

PlaybackResult CommandSoundOutput::play(const std::string& path, float volume,
                                        double timeoutSeconds) {
    std::string program;
    std::vector<std::string> arguments;
    // Players are taken in the order pw-play, paplay, aplay; the first one found is used.
    if (pwPlay_) {
        program = *pwPlay_;
        arguments = {"--volume", volumeText(volume), path};
    } else if (paplay_) {
        program = *paplay_;
        // The volume is clamped to [0, 1] before scaling, so 0.5 gives 32768 and 1.5 gives 65536.
        const auto level = std::lround(std::clamp(volume, 0.0f, 1.0f) * 65536.0f);
        arguments = {"--volume=" + std::to_string(level), path};
    } else if (aplay_) {
        if (!isWavPath(path))
            return {PlaybackResult::Kind::launchFailed, "aplay plays WAV files only: " + path};
        program = *aplay_;
        arguments = {"-q", path};
    } else {
        return {PlaybackResult::Kind::launchFailed,
                "no sound player found (pw-play, paplay, aplay)"};
    }
    CommandOptions options;
    options.timeout = durationOf(timeoutSeconds);
    options.terminateGrace = kPlayerTerminateGrace;
    options.standardErrorLimit = 4096;
    try {
        const auto result = runner_.run(program, arguments, options);
        if (result.ending == CommandResult::Ending::timedOut)
            return {PlaybackResult::Kind::timedOut, ""};
        if (result.succeeded())
            return {PlaybackResult::Kind::ended, ""};
        // Trailing newlines and spaces are trimmed; with nothing left, the message falls back to
        // the signal or exit status, e.g. "exited 1".
        std::string said = result.standardError;
        while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
            said.pop_back();
        if (said.empty())
            said = result.ending == CommandResult::Ending::signalled
                       ? "ended by signal " + std::to_string(result.signal)
                       : "exited " + std::to_string(result.exitStatus);
        return {PlaybackResult::Kind::failed, said};
    } catch (const std::system_error& error) {
        return {PlaybackResult::Kind::launchFailed, error.what()};
    }
}

}  // namespace velantrix
