/*
 * Checks ChimeSynth against hand-computed expectations at 44.1 kHz: each cue's segment frame
 * counts and total length, every tone's samples under a linear attack and release envelope, and
 * exact silence in rests. Rendering goes through the libsndfile encoder into a private folder, and
 * the files are read back to check their format, frame count and samples, and that a render
 * replaces an earlier file in one piece. The failure cases check that render gives nothing when
 * the file cannot be placed or encoded, and that an earlier file then stays as it was.
 */
#include "VelantrixDaemon/effectors/ChimeSynthesizer.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "platform/linux/LibsndfileEncoder.hpp"
#include "platform/testing/FakeSoundFileEncoder.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using Cue = ChimeSynth::Cue;

constexpr double kRate = 44100.0;
// 352 frames is about 8 ms at 44100 Hz.
constexpr double kAttack = 352.0;
// 1764 frames is exactly 40 ms at 44100 Hz.
constexpr double kRelease = 1764.0;

// The daemon's encoder: the files are read back with libsndfile here.
LibsndfileEncoder& encoder() {
    // One encoder shared by every test in this file.
    static LibsndfileEncoder encoder(Logger("morvane.velantrix.daemon", "Chime"));
    return encoder;
}

struct CueFrames {
    Cue cue;
    std::vector<std::size_t> segmentFrames;
    double duration;
};

// Each frame count is 44100 × the segment's duration, truncated: for lidClose, 7938 is 0.18 s and
// 9702 is 0.22 s, which adds up to 17640 frames, or 0.40 s.
const CueFrames kCues[] = {
    {Cue::lidClose, {7938, 9702}, 0.40},
    {Cue::sleepWorkComplete, {7056, 7056, 16758}, 0.70},
    {Cue::sleepHoldExpired, {6615, 3528, 12348}, 0.51},
    {Cue::sleepSafetyCutout, {6174, 8820, 4410, 6174, 11466}, 0.84},
    {Cue::sleepUserAction, {6174, 14112}, 0.46},
};

// The sample the synthesis must give at frame k of a tone segment of n frames.
double expectedSample(double amplitude, double frequency, std::size_t k, std::size_t n) {
    // Phase restarts at k = 0 in every segment. The envelope rises as k/352 over the first 352
    // frames and falls as (n−k)/1764 once k passes n − 1764; for n = 7938, k = 176 gives 0.5 and k
    // = n − 1 gives 1/1764.
    const double kk = static_cast<double>(k), length = static_cast<double>(n);
    double envelope = 1.0;
    if (kk < kAttack)
        envelope = kk / kAttack;
    else if (kk > length - kRelease)
        envelope = (length - kk) / kRelease;
    return amplitude * std::sin(2.0 * std::numbers::pi * frequency * kk / kRate) * envelope;
}

TEST(ChimeSynthesizerTest, EveryCueHasItsSegmentsFramesAndDuration) {
    for (const auto& expected : kCues) {
        SCOPED_TRACE(std::string(rawValue(expected.cue)));
        const auto& segments = ChimeSynth::segments(expected.cue);
        ASSERT_EQ(segments.size(), expected.segmentFrames.size());
        std::size_t total = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            // The same truncating cast the synthesis must use to reach the listed counts.
            EXPECT_EQ(static_cast<std::size_t>(kRate * segments[i].duration),
                      expected.segmentFrames[i]);
            total += expected.segmentFrames[i];
        }
        // makeBuffer concatenates all segments into one optional buffer.
        const auto samples = ChimeSynth::makeBuffer(expected.cue, kRate, 1.0f);
        ASSERT_TRUE(samples);
        EXPECT_EQ(samples->size(), total);
        EXPECT_NEAR(ChimeSynth::duration(expected.cue), expected.duration, 1e-9);
    }
}

TEST(ChimeSynthesizerTest, SegmentEdgesRestsAndLevelsFollowTheEnvelope) {
    const float volume = 0.5f;
    for (const auto& expected : kCues) {
        SCOPED_TRACE(std::string(rawValue(expected.cue)));
        // The expected peak is the cue's own gain scaled by the requested volume.
        const double amplitude = ChimeSynth::gain(expected.cue) * volume;
        const auto samples = *ChimeSynth::makeBuffer(expected.cue, kRate, volume);
        std::size_t start = 0;
        for (const auto& segment : ChimeSynth::segments(expected.cue)) {
            // start advances by each segment's truncated length, so every segment is checked at
            // its own offset in the buffer.
            const std::size_t n = static_cast<std::size_t>(kRate * segment.duration);
            const auto at = [&](std::size_t k) { return static_cast<double>(samples[start + k]); };
            if (segment.frequency <= 0) {
                EXPECT_TRUE(std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                        samples.begin() + static_cast<std::ptrdiff_t>(start + n),
                                        [](float s) { return s == 0.0f; }))
                    << "a rest is exact silence";
            } else {
                // Phase and envelope start at 0 in every tone, also after a rest.
                EXPECT_EQ(at(0), 0.0);
                // Frames at the envelope's edges: 351 and 352 end the attack and begin the
                // sustain, n−1765 and n−1764 straddle the start of the release, and n−2 and n−1
                // close the tone.
                for (std::size_t k : {std::size_t{1}, std::size_t{351}, std::size_t{352}, n / 2,
                                      n - 1765, n - 1764, n - 2, n - 1})
                    EXPECT_NEAR(at(k), expectedSample(amplitude, segment.frequency, k, n), 1e-6)
                        << "frame " << k << " of a " << segment.frequency << " Hz tone";
                // The last frame is the tone's value scaled by 1 / release.
                EXPECT_NEAR(at(n - 1),
                            amplitude *
                                std::sin(2.0 * std::numbers::pi * segment.frequency *
                                         static_cast<double>(n - 1) / kRate) /
                                kRelease,
                            1e-7);
                // The peak never exceeds the amplitude, yet the sustained middle nearly reaches
                // it.
                double peak = 0;
                for (std::size_t k = 0; k < n; ++k)
                    peak = std::max(peak, std::abs(at(k)));
                EXPECT_LE(peak, amplitude + 1e-6);
                EXPECT_GT(peak, amplitude * 0.99) << "the sustained part reaches the amplitude";
            }
            start += n;
        }
    }
}

TEST(ChimeSynthesizerTest, VolumeZeroGivesSilenceOfTheFullLengthAndNoFramesGiveNothing) {
    const auto silent = ChimeSynth::makeBuffer(Cue::sleepSafetyCutout, kRate, 0.0f);
    ASSERT_TRUE(silent);
    // 37044 = 6174 + 8820 + 4410 + 6174 + 11466, the sum of the sleepSafetyCutout segments.
    EXPECT_EQ(silent->size(), 37044u);
    EXPECT_TRUE(std::all_of(silent->begin(), silent->end(), [](float s) { return s == 0.0f; }));
    // A rate of 0 gives zero frames for every segment, so there is no buffer at all.
    EXPECT_FALSE(ChimeSynth::makeBuffer(Cue::lidClose, 0.0, 1.0f));
    EXPECT_FALSE(ChimeSynth::makeBuffer(Cue::lidClose, 1.0, 1.0f)) << "0.18 s at 1 Hz: no frame";
}

TEST(ChimeSynthesizerTest, RendersAMonoFloatCafFileThatReplacesAnEarlierOneWhole) {
    testing::TempDir folder;
    // An older file at the target name shows that render replaces it.
    const std::string path = folder.write("velantrix-sleepHoldExpired.caf", "an older file");
    ASSERT_EQ(
        ChimeSynth::render(Cue::sleepHoldExpired, encoder(), PrivateFolder::open(folder.str()),
                           "velantrix-sleepHoldExpired.caf", 0.8f),
        path);

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // A .caf name gives CAF with float samples; 22491 = 6615 + 3528 + 12348 frames.
    EXPECT_EQ(info.format, SF_FORMAT_CAF | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 1);
    ASSERT_EQ(info.frames, 22491);
    std::vector<float> read(static_cast<std::size_t>(info.frames));
    EXPECT_EQ(sf_readf_float(file, read.data(), info.frames), info.frames);
    sf_close(file);
    // Float CAF stores the samples unchanged, so an exact comparison is used.
    EXPECT_EQ(read, *ChimeSynth::makeBuffer(Cue::sleepHoldExpired, kRate, 0.8f));

    // Counting entries shows that the folder holds only the rendered file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST(ChimeSynthesizerTest, RendersA16BitWavFileForAPathEndingInWav) {
    testing::TempDir folder;
    const std::string path = folder.str() + "/velantrix-lidClose.wav";
    ASSERT_EQ(ChimeSynth::render(Cue::lidClose, encoder(), PrivateFolder::open(folder.str()),
                                 "velantrix-lidClose.wav", 1.0f),
              path);

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 1);
    // 17640 is lidClose's total frame count.
    ASSERT_EQ(info.frames, 17640);
    std::vector<float> read(static_cast<std::size_t>(info.frames));
    EXPECT_EQ(sf_readf_float(file, read.data(), info.frames), info.frames);
    sf_close(file);
    const auto samples = *ChimeSynth::makeBuffer(Cue::lidClose, kRate, 1.0f);
    for (std::size_t k = 0; k < samples.size(); ++k)
        ASSERT_NEAR(read[k], samples[k], 1.0 / 16384) << "frame " << k;
}

TEST(ChimeSynthesizerTest, AFileThatCannotBeWrittenGivesNothing) {
    testing::TempDir folder;
    // A folder in the way cannot be replaced.
    std::filesystem::create_directories(folder.path() / "chime.caf" / "inside");
    // Render returns an empty optional when no file can be put at the name.
    EXPECT_FALSE(ChimeSynth::render(Cue::lidClose, encoder(), PrivateFolder::open(folder.str()),
                                    "chime.caf", 1.0f));
}

TEST(ChimeSynthesizerTest, SamplesThatCannotBeEncodedGiveNothingAndLeaveAnEarlierFileAsItWas) {
    testing::TempDir folder;
    folder.write("chime.caf", "an older file");
    // A fake encoder that always fails and counts how often it is called.
    testing::FakeSoundFileEncoder failing;
    failing.fails = true;
    EXPECT_FALSE(ChimeSynth::render(Cue::lidClose, failing, PrivateFolder::open(folder.str()),
                                    "chime.caf", 1.0f));
    EXPECT_EQ(failing.encodings, 1);
    // The failed encoding leaves the file at that name untouched.
    EXPECT_EQ(folder.read("chime.caf"), "an older file");
}

}  // namespace
}  // namespace velantrix
