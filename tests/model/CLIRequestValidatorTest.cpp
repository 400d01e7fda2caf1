/*
 * Tests CLIRequestValidator, which checks a request's key and tool against character bounds and
 * reserved prefixes, bounds a process name in bytes, cuts a reason to size, and clamps a TTL. Each
 * text has a byte bound that is checked before characters are counted. Characters are
 * user-perceived, so a letter with combining marks counts as one however many bytes it takes.
 * validate returns the first failure's message, or nullopt when the key and tool pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/model/CLIRequestValidator.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {
namespace {

// Concatenates n copies of unit; n of 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// "e" followed by U+0301 COMBINING ACUTE ACCENT: two code points, three bytes, one character.
const std::string eAcute = "e\xCC\x81";

TEST(CLIRequestValidator, ChecksInOrder) {
    struct Case {
        std::string key;
        std::string tool;
        std::optional<std::string> message;
    };
    // The cases fix the order of checks: empty after trimming, then the key's 256-character bound,
    // then the tool's 64-character bound, then the reserved prefixes. So a 257-character key with
    // a long tool reports the key, and a 'hold:' key with a long tool reports the tool. Prefixes
    // match case-sensitively at the very start, without trimming.
    const Case cases[] = {
        {"codex:s1", "codex", std::nullopt},
        {"", "codex", "acquire requires a non-empty key"},
        {"   ", "codex", "acquire requires a non-empty key"},
        {"\t\n\xE2\x80\x83\xC2\x85", "codex", "acquire requires a non-empty key"},
        {repeat("k", 257), repeat("t", 65), "key exceeds 256 characters"},
        {repeat("k", 256), repeat("t", 64), std::nullopt},
        {repeat(eAcute, 256), repeat(eAcute, 64), std::nullopt},
        {repeat(eAcute, 257), "codex", "key exceeds 256 characters"},
        {"codex:s1", repeat("t", 65), "tool exceeds 64 characters"},
        {"codex:s1", repeat(eAcute, 65), "tool exceeds 64 characters"},
        {"hold:abc", repeat("t", 65), "tool exceeds 64 characters"},
        {"hold:abc", "codex", "the 'hold:' key namespace is reserved"},
        {"hold:", "codex", "the 'hold:' key namespace is reserved"},
        {"Hold:abc", "codex", std::nullopt},
        {" hold:abc", "codex", std::nullopt},
        {"sniffed:codex:12", "codex", "the 'sniffed:' key namespace is reserved"},
        {"Sniffed:codex:12", "codex", std::nullopt},
        {"codex:hold:x", "codex", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CLIRequestValidator::validate(c.key, c.tool), c.message) << c.key;
}

// One letter carrying `marks` combining acute accents: one character of 1 + 2 * marks bytes.
std::string oneCharacter(std::size_t marks) {
    return "e" + repeat("\xCC\x81", marks);
}

TEST(CLIRequestValidator, EveryTextHasAByteBoundCheckedBeforeItsCharactersAreCounted) {
    struct Case {
        const char* what;
        std::string key;
        std::string tool;
        std::optional<std::string> message;
    };
    // Keys are capped at 1024 bytes and tools at 256. oneCharacter(512) is 1 + 1024 = 1025 bytes
    // and fails, while oneCharacter(511) plus 'k' is exactly 1024 and passes. 342 eAcute make 1026
    // bytes from only 342 characters; 256 of them make 768 bytes.
    const Case cases[] = {
        {"a 1 MB key of one character", oneCharacter(500'000), "codex", "key exceeds 1024 bytes"},
        {"a key just over its byte bound", oneCharacter(512), "codex", "key exceeds 1024 bytes"},
        {"a key at its byte bound", oneCharacter(511) + "k", "codex", std::nullopt},
        {"256 characters of three bytes", repeat(eAcute, 256), "codex", std::nullopt},
        {"342 characters of three bytes", repeat(eAcute, 342), "codex", "key exceeds 1024 bytes"},
        // The byte bound comes first: counting or trimming a huge key is the costly work.
        {"1025 blanks", repeat(" ", 1025), "codex", "key exceeds 1024 bytes"},
        {"a 1 MB key over a long tool", oneCharacter(500'000), repeat("t", 65),
         "key exceeds 1024 bytes"},
        {"a tool of one character and 257 bytes", "codex:s1", oneCharacter(128),
         "tool exceeds 256 bytes"},
        {"a tool of one character at its bound", "codex:s1", oneCharacter(127) + "t", std::nullopt},
        {"a 3 MB tool", "codex:s1", oneCharacter(1'500'000), "tool exceeds 256 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLIRequestValidator::validate(c.key, c.tool), c.message) << c.what;
        // A tool failure must give the same message through validateTool alone.
        if (c.message && c.message->starts_with("tool")) {
            EXPECT_EQ(CLIRequestValidator::validateTool(c.tool), c.message) << c.what;
        }
    }
}

TEST(CLIRequestValidator, AProcessNameIsBoundedInBytes) {
    // A process name has only a byte bound of 256, and an empty one passes.
    EXPECT_EQ(CLIRequestValidator::validateProcessName(""), std::nullopt);
    EXPECT_EQ(CLIRequestValidator::validateProcessName(repeat("p", 256)), std::nullopt);
    EXPECT_EQ(CLIRequestValidator::validateProcessName(repeat("p", 257)),
              "processName exceeds 256 bytes");
    EXPECT_EQ(CLIRequestValidator::validateProcessName(repeat("p", 1 << 20)),
              "processName exceeds 256 bytes");
}

TEST(CLIRequestValidator, AReasonIsCutToItsByteBoundAtACharacterBoundary) {
    // A family: four people joined by zero-width joiners, 25 bytes, one character.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
        "\xE2\x80\x8D\xF0\x9F\x91\xA6";
    ASSERT_EQ(family.size(), 25u);
    struct Case {
        const char* what;
        std::string reason;
        std::string expected;
    };
    // A reason is cut first to 4096 bytes and then to 1024 characters, keeping whole characters.
    // 200 families are 5000 bytes, and 4096 / 25 leaves 163 whole families, or 4075 bytes. In the
    // second case the long character can't fit, so only 'a' stays.
    const Case cases[] = {
        {"200 families", repeat(family, 200), repeat(family, 163)},
        {"a letter and a long text of one character", "a" + oneCharacter(1'500'000), "a"},
        {"4,096 bytes of one-byte characters", repeat("r", 4096), repeat("r", 1024)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CLIRequestValidator::truncateReason(c.reason), c.expected) << c.what;

    // One character of 3 MB: cut after a whole code point, within the bound, never dropped.
    const auto cut = CLIRequestValidator::truncateReason(oneCharacter(1'500'000));
    ASSERT_TRUE(cut);
    // oneCharacter(2047) is 1 + 4094 = 4095 bytes; one more mark would make 4097, past the bound.
    EXPECT_EQ(*cut, oneCharacter(2047));
    EXPECT_TRUE(text::isValidUtf8(*cut));
    EXPECT_LE(cut->size(), CLIRequestValidator::maxReasonBytes);
}

TEST(CLIRequestValidator, ConstantsAreThoseThePeersShare) {
    // Both prefixes sit in reservedPrefixes, hold: first, and sniffedPrefix equals the second.
    EXPECT_EQ(CLIRequestValidator::sniffedPrefix, "sniffed:");
    EXPECT_EQ(CLIRequestValidator::reservedPrefixes[0], "hold:");
    EXPECT_EQ(CLIRequestValidator::reservedPrefixes[1], "sniffed:");
}

TEST(CLIRequestValidator, TruncateReasonKeepsWholeCharacters) {
    // An absent reason stays absent and an empty one stays empty.
    EXPECT_EQ(CLIRequestValidator::truncateReason(std::nullopt), std::nullopt);
    EXPECT_EQ(CLIRequestValidator::truncateReason(""), "");
    // 1024 eAcute are 3072 bytes, under the byte bound, so the character bound alone applies and
    // the text is kept whole.
    const std::string exact = repeat(eAcute, 1024);
    EXPECT_EQ(CLIRequestValidator::truncateReason(exact), exact);

    const auto cut = CLIRequestValidator::truncateReason(repeat(eAcute, 1025));
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, exact);
    EXPECT_EQ(text::graphemeCount(*cut), 1024u);

    // Mixed widths: the cut falls after the 1024th character, whatever its byte length.
    const std::string mixed = repeat("a", 1023) + eAcute + "\xF0\x9F\x91\x8D" + "tail";
    // 1023 + 1 characters fill the bound, so the four-byte character and the tail are dropped.
    EXPECT_EQ(CLIRequestValidator::truncateReason(mixed), repeat("a", 1023) + eAcute);
    // A flag is one character of two code points (8 bytes): 1,030 of them are cut to the byte
    // bound of 4,096 bytes first, which leaves 512 whole flags.
    const std::string flags = repeat("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1030);
    EXPECT_EQ(CLIRequestValidator::truncateReason(flags),
              repeat("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 512));
}

TEST(CLIRequestValidator, ClampTtlTable) {
    const double inf = std::numeric_limits<double>::infinity();
    // A missing, zero, negative or non-finite TTL becomes absent. Values above 86400 are lowered
    // to 86400, and any other positive value, however small, passes unchanged.
    const std::pair<std::optional<double>, std::optional<double>> cases[] = {
        {std::nullopt, std::nullopt},
        {0.0, std::nullopt},
        {-0.0, std::nullopt},
        {-5.0, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {std::nan(""), std::nullopt},
        {86400.0, 86400.0},
        {86400.5, 86400.0},
        {1e300, 86400.0},
        {0.001, 0.001},
        {120.0, 120.0},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(CLIRequestValidator::clampTTL(in), out) << (in ? *in : -1);
}

}  // namespace
}  // namespace velantrix
