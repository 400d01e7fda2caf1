/*
 * Checks ManualHold's key making and checking, its joining of a tool name to a key, and its
 * clamping of hold lengths and expiries to a ceiling given in hours, then checks DurationParser's
 * reading of duration text into seconds. Most tests are tables of inputs and expected results run
 * in a loop under SCOPED_TRACE, so a failure names the row that failed. NaN and infinity rows
 * check that values which are not numbers, or not finite, still give a bounded result.
 */
#include "shared/policy/ManualHold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

namespace velantrix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A key is "hold:" and eight lowercase hex digits, and isManualKey accepts only that form: a bare
// "hold", a tool-prefixed key and a capital "Hold" are all rejected.
TEST(ManualHold, KeysAreHoldAndEightLowercaseHexDigitsDrawnAfresh) {
    const std::regex form("hold:[0-9a-f]{8}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto key = ManualHold::makeKey();
        EXPECT_TRUE(std::regex_match(key, form)) << key;
        EXPECT_TRUE(ManualHold::isManualKey(key));
        seen.insert(key);
    }
    // More than 60 distinct keys out of 64 still catches a generator that repeats itself, but lets
    // a rare collision between random keys pass.
    EXPECT_GT(seen.size(), 60u);
    EXPECT_FALSE(ManualHold::isManualKey("hold"));
    EXPECT_FALSE(ManualHold::isManualKey("codex:hold:1"));
    EXPECT_FALSE(ManualHold::isManualKey("Hold:12345678"));
}

// A key that already starts with the tool and a colon is kept, and a manual "hold:" key is kept
// for any tool. Under "unknown", any key with a colon is kept; other tools prefix even a key that
// has a colon. The tool comparison is case-sensitive ("Codex" still prefixes "codex:abc"), and an
// empty tool gives a ":" prefix.
TEST(ManualHold, QualifiedKey) {
    const struct {
        const char* tool;
        const char* key;
        const char* expected;
    } cases[] = {
        {"claude-code", "abc", "claude-code:abc"},
        {"claude-code", "claude-code:abc", "claude-code:abc"},
        {"codex", "hold:1a2b3c4d", "hold:1a2b3c4d"},
        {"unknown", "hold:1a2b3c4d", "hold:1a2b3c4d"},
        {"codex", "claude-code:abc", "codex:claude-code:abc"},
        {"unknown", "codex:xyz", "codex:xyz"},
        {"unknown", "xyz", "unknown:xyz"},
        {"unknown", "xyz:", "xyz:"},
        {"codex", "codexabc", "codex:codexabc"},
        {"codex", "codex:", "codex:"},
        {"Codex", "codex:abc", "Codex:codex:abc"},
        {"", "abc", ":abc"},
        {"", ":abc", ":abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " / " + c.key);
        EXPECT_EQ(ManualHold::qualifiedKey(c.tool, c.key), c.expected);
    }
}

// Rows show the rules: no request gives 3600 s; any result is at least 1 s and at most maxHours *
// 3600 (8 h gives 28800, 0.25 h gives 900). A ceiling of zero or below, or NaN, gives 1 s. An
// infinite request takes the ceiling, and a NaN request takes the default before the ceiling
// applies (0.5 h gives 1800).
TEST(ManualHold, ClampedDuration) {
    const struct {
        std::optional<double> requested;
        double maxHours;
        double expected;
    } cases[] = {
        {std::nullopt, 8, 3600},
        {0, 8, 1},
        {-30, 8, 1},
        {1, 8, 1},
        {1.5, 8, 1.5},
        {100000, 8, 28800},
        {28800, 8, 28800},
        {100000, 0, 1},
        {std::nullopt, 0, 1},
        {std::nullopt, -2, 1},
        {std::nullopt, 0.25, 900},
        {kInf, 8, 28800},
        // Values that are not numbers: the ceiling falls to 1 s, the request to the default.
        {100000, kNaN, 1},
        {kNaN, 8, 3600},
        {kNaN, 0.5, 1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.requested ? *c.requested : -999) << " / " << c.maxHours);
        EXPECT_EQ(ManualHold::clampedDuration(c.requested, c.maxHours), c.expected);
    }
}

// Expiries are absolute times checked against now t. Any expiry past t + maxHours * 3600 is cut to
// it, while one already past stays as is. No expiry stays none, and a zero or NaN ceiling leaves t
// + 1. Infinite or NaN expiries take the full cap.
TEST(ManualHold, ClampedExpiry) {
    const double t = 800000000;
    const struct {
        std::optional<double> expiry;
        double maxHours;
        std::optional<double> expected;
    } cases[] = {
        {t + 10 * 3600, 8, t + 8 * 3600}, {t + 3600, 8, t + 3600}, {t - 50, 8, t - 50},
        {std::nullopt, 8, std::nullopt},  {t + 10, 0, t + 1},      {t + 10, kNaN, t + 1},
        {kInf, 8, t + 8 * 3600},          {kNaN, 8, t + 8 * 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.expiry ? *c.expiry - t : -999) << " / " << c.maxHours);
        EXPECT_EQ(ManualHold::clampedExpiry(c.expiry, t, c.maxHours), c.expected);
    }
}

// A bare number counts as seconds, and units s, m, h and d may be of either case. Segments follow
// each other, and a repeated unit adds up: 1d2h3m4s is 86400 + 7200 + 180 + 4 = 93784. Spaces and
// tabs, Unicode spaces included, are trimmed around the text. An exponent and a "+" are allowed
// only on a bare number, and an underflow such as 1e-400 reads as 0.
TEST(DurationParser, ValidTexts) {
    const struct {
        const char* text;
        double seconds;
    } cases[] = {
        {"90", 90},
        {"1.5h", 5400},
        {"1h30m", 5400},
        {" 45M ", 2700},
        {"\t45m\t", 2700},
        {"\u00a045m\u2003", 2700},  // no-break and em spaces are space separators
        {"2d", 172800},
        {"0", 0},
        {"0s", 0},
        {"1h1h", 7200},
        {"1e3", 1000},
        {"1E3", 1000},
        {"+5", 5},
        {"2.5", 2.5},
        {".5", 0.5},
        {"5.", 5},
        {".5m", 30},
        {"1.m", 60},
        {"10S", 10},
        {"1d2h3m4s", 93784},
        {"1e-400", 0},
        {"-0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = DurationParser::parse(c.text);
        // ASSERT ends this row before the value is read, so an empty result is never dereferenced.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_DOUBLE_EQ(*parsed, c.seconds);
    }
}

// Rejected texts include: negative numbers, bare units, a number without a unit after a segment,
// inner spaces and unknown units. So are the words inf and nan, hex, newlines and carriage
// returns, a comma as decimal point, a broken exponent or one before a unit, numbers that overflow
// a double, non-ASCII digits, and signs anywhere but in front of a bare number.
TEST(DurationParser, InvalidTexts) {
    // 400 nines lie far beyond the largest double, about 1.8e308, so reading them overflows.
    const std::string hugeDigits(400, '9');
    const std::string cases[] = {
        "-5",       "",
        "   ",      "h",
        "1h30",     "1h 30m",
        "5w",       "1..5m",
        "inf",      "nan",
        "infinity", "-inf",
        "Infinity", "NaN",
        "0x10",     "0x1p4",
        "1h\n",     "90\n",
        "\n90",     "90\r",
        "1,5h",     "1e",
        "1e+",      "e3",
        ".",        "..",
        ".h",       "1.5.h",
        "m5",       "5mm",
        "1e3m",     "1e400",
        hugeDigits, hugeDigits + "h",
        "\u0663m",  // an Arabic-Indic digit is numeric but no number here
        "\u00bd h", "1h-30m",
        "+5m",      "5m+",
        "１５m",  // full-width digits
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // The streamed value is only evaluated when the check fails, that is when a value was
        // parsed, so printing it shows what was wrongly accepted.
        EXPECT_FALSE(DurationParser::parse(text).has_value()) << *DurationParser::parse(text);
    }
}

TEST(DurationParser, SegmentsWhoseSecondsOrSumOverflowAreInvalid) {
    // Every number here is finite; only the seconds of a segment or the sum are not.
    const std::string nines304(304, '9');
    // 304 nines make about 1e304 seconds, but as days they make about 8.6e308, past the largest
    // double. 308 nines make about 1e308 seconds, and two such segments sum to about 2e308, which
    // overflows too.
    const std::string nines308(308, '9');
    EXPECT_TRUE(DurationParser::parse(nines304 + "s").has_value());
    EXPECT_FALSE(DurationParser::parse(nines304 + "d").has_value());
    EXPECT_TRUE(DurationParser::parse(nines308 + "s").has_value());
    EXPECT_FALSE(DurationParser::parse(nines308 + "s" + nines308 + "s").has_value());
}

}  // namespace
}  // namespace velantrix
