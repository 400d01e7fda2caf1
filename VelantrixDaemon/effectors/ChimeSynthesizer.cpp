/*
 * Turns each cue into a fixed list of sine notes and rests and renders them as float samples, with
 * a short linear fade in and out on every note. The encoder then writes the samples into the
 * private folder. segments picks the note list, gain and the caller's volume set the peak,
 * makeBuffer builds the samples, and render picks CAF float or 16-bit WAV from the file name,
 * writes it and returns its path. Every function is static and keeps no state between calls.
 */
#include "VelantrixDaemon/effectors/ChimeSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

namespace velantrix {
namespace {

using Segment = ChimeSynth::Segment;

const std::vector<Segment> kLidClose{{783.99, 0.18}, {587.33, 0.22}};
const std::vector<Segment> kWorkComplete{{1174.66, 0.16}, {987.77, 0.16}, {783.99, 0.38}};
const std::vector<Segment> kHoldExpired{{880, 0.15}, {0, 0.08}, {880, 0.28}};
const std::vector<Segment> kSafetyCutout{
    {523.25, 0.14}, {369.99, 0.20}, {0, 0.10}, {523.25, 0.14}, {369.99, 0.26}};
const std::vector<Segment> kUserAction{{659.26, 0.14}, {880, 0.32}};

// Whole frames in `seconds` at the rate, truncated toward zero.
std::size_t framesIn(double sampleRate, double seconds) {
    const double frames = sampleRate * seconds;
    // NaN, zero and negative products all give 0 frames. At 44,100 Hz, 0.22 s gives 9702 frames.
    return frames > 0 ? static_cast<std::size_t>(frames) : 0;
}

}  // namespace

const std::vector<Segment>& ChimeSynth::segments(Cue cue) {
    switch (cue) {
        case Cue::lidClose:
            return kLidClose;
        case Cue::sleepWorkComplete:
            return kWorkComplete;
        case Cue::sleepHoldExpired:
            return kHoldExpired;
        case Cue::sleepSafetyCutout:
            return kSafetyCutout;
        case Cue::sleepUserAction:
            return kUserAction;
    }
    // An enum value outside the listed cues gets the work-complete notes.
    return kWorkComplete;
}

double ChimeSynth::gain(Cue cue) {
    return cue == Cue::lidClose ? 0.6 : 0.85;
}

double ChimeSynth::duration(Cue cue) {
    double total = 0;
    for (const auto& segment : segments(cue))
        total += segment.duration;
    return total;
}

std::optional<std::vector<float>> ChimeSynth::makeBuffer(Cue cue, double rate, float volume) {
    // A rate of 0, a negative rate, NaN or infinity yields no buffer.
    if (!(rate > 0) || !std::isfinite(rate))
        return std::nullopt;
    std::size_t total = 0;
    for (const auto& segment : segments(cue))
        total += framesIn(rate, segment.duration);
    if (total == 0)
        return std::nullopt;

    // Each ramp is at least one frame long, so a very low rate never divides by zero.
    const double attack =
        static_cast<double>(std::max<std::size_t>(1, framesIn(rate, attackSeconds)));
    const double release =
        static_cast<double>(std::max<std::size_t>(1, framesIn(rate, releaseSeconds)));
    const double amplitude = gain(cue) * static_cast<double>(volume);

    std::vector<float> samples;
    samples.reserve(total);
    for (const auto& segment : segments(cue)) {
        const std::size_t n = framesIn(rate, segment.duration);
        const double length = static_cast<double>(n);
        for (std::size_t frame = 0; frame < n; ++frame) {
            // A rest writes silence for its frames, keeping the later notes at their place in
            // time.
            if (segment.frequency <= 0) {
                samples.push_back(0.0f);
                continue;
            }
            const double k = static_cast<double>(frame);
            double envelope = 1.0;
            // At 44,100 Hz the fade-in covers 352 frames and the fade-out 1764. In a 9702-frame
            // note, the fade-out starts after frame 7938, and frame 9701 gets 1/1764 of the peak.
            if (k < attack)
                envelope = k / attack;
            else if (k > length - release)
                envelope = (length - k) / release;
            // k counts frames within the segment, so every note starts at phase 0.
            const double phase = 2.0 * std::numbers::pi * segment.frequency * k / rate;
            samples.push_back(static_cast<float>(amplitude * (std::sin(phase) * envelope)));
        }
    }
    return samples;
}

std::optional<std::string> ChimeSynth::render(Cue cue, SoundFileEncoder& encoder,
                                              const PrivateFolder& folder, const std::string& name,
                                              float volume) {
    const auto samples = makeBuffer(cue, sampleRate, volume);
    // No buffer means no encode and no write; the caller sees only an absent path.
    if (!samples)
        return std::nullopt;
    // A player that reads WAV files only gets the samples as 16-bit integers, which every
    // sound card takes.
    const auto format =
        name.ends_with(".wav") ? SoundFileFormat::wav16Bit : SoundFileFormat::cafFloat;
    const auto bytes = encoder.encode(*samples, static_cast<int>(sampleRate), format);
    if (!bytes)
        return std::nullopt;
    // A temporary file next to the target, renamed over it: a player still reading the previous
    // file keeps it whole.
    try {
        folder.writeFile(name, *bytes);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // The path is returned only after a successful write.
    return folder.pathOf(name);
}

}  // namespace velantrix
