/*
 * Checks AwaySummaryBuilder::build, which sorts the agents held at closing into finished and still
 * active, in the held list's order. Each gets a duration from its acquisition, and the peak
 * temperature and cutout flags pass through; with nothing held there is no summary.
 */
#include "shared/policy/AwaySummaryBuilder.hpp"

#include <gtest/gtest.h>

namespace velantrix {
namespace {

using Held = AwaySummaryBuilder::HeldAgent;
// A base time; every other time here is an offset from it.
constexpr double kClosed = 800000000;

TEST(AwaySummaryBuilder, NothingHeldGivesNoSummaryEvenAfterACutout) {
    EXPECT_FALSE(AwaySummaryBuilder::build({}, {"x"}, {{"x", kClosed}}, kClosed, kClosed + 60, 91.0,
                                           true, true)
                     .has_value());
}

TEST(AwaySummaryBuilder, SplitsFinishedFromStillActiveInSnapshotOrder) {
    const double opened = kClosed + 2 * 3600;
    const std::vector<Held> held{
        {"claude-code:a", "claude-code", "Claude Code", kClosed - 3600},
        {"codex:b", "codex", "Codex", kClosed - 600},
        {"hold:1a2b3c4d", "manual", "manual", kClosed - 60},  // released, time not noted
        {"gemini-cli:c", "gemini-cli", "Gemini CLI", kClosed - 10},
    };
    // codex:b is in the still-active list, which outweighs its release time; late:z was never held
    // and is left out.
    const auto summary =
        AwaySummaryBuilder::build(held, {"codex:b", "gemini-cli:c", "late:z"},
                                  {{"claude-code:a", kClosed + 1200}, {"codex:b", kClosed + 5}},
                                  kClosed, opened, 88.5, true, false);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->closedAt, kClosed);
    EXPECT_EQ(summary->openedAt, opened);
    // claude-code:a runs to its release: 1200 + 3600 = 4800; the manual hold has no release time
    // and is not active, so it runs to opening: 7200 + 60.
    EXPECT_EQ(summary->finished, (std::vector<FinishedAgentSummary>{
                                     {"claude-code:a", "claude-code", "Claude Code", 4800},
                                     {"hold:1a2b3c4d", "manual", "manual", 2 * 3600 + 60},
                                 }));
    // Still-active agents run to opening: gemini-cli:c gives 7200 + 10 = 7210.
    EXPECT_EQ(summary->stillActive, (std::vector<FinishedAgentSummary>{
                                        {"codex:b", "codex", "Codex", 2 * 3600 + 600},
                                        {"gemini-cli:c", "gemini-cli", "Gemini CLI", 7210},
                                    }));
    EXPECT_EQ(summary->peakTemperatureCelsius, 88.5);
    EXPECT_TRUE(summary->thermalCutout);
    EXPECT_FALSE(summary->lowBatteryCutout);
}

TEST(AwaySummaryBuilder, NoReadingMeansNoPeakAndDurationsAreNotClamped) {
    // An agent acquired after the recorded release time (clock moved) keeps its negative time.
    const auto summary =
        AwaySummaryBuilder::build({{"k", "t", "T", kClosed + 100}}, {}, {{"k", kClosed + 40}},
                                  kClosed, kClosed + 300, std::nullopt, false, true);
    ASSERT_TRUE(summary.has_value());
    EXPECT_FALSE(summary->peakTemperatureCelsius.has_value());
    EXPECT_TRUE(summary->lowBatteryCutout);
    ASSERT_EQ(summary->finished.size(), 1u);
    // Acquired at +100 and released at +40 gives 40 - 100 = -60.
    EXPECT_EQ(summary->finished[0].duration, -60);
    EXPECT_TRUE(summary->stillActive.empty());
}

}  // namespace
}  // namespace velantrix
