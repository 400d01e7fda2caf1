/*
 * Checks the small encoding helpers: Base64 encode and decode, UUID generation and parsing, and
 * the UTF-8 text functions for grapheme counting, prefixing, trimming, lowercasing and validation.
 * Each helper is run on short literal inputs with their expected outputs, and malformed input is
 * covered alongside.
 */
#include <gtest/gtest.h>

#include "shared/model/Base64.hpp"
#include "shared/model/Text.hpp"
#include "shared/model/Uuid.hpp"

namespace velantrix {
namespace {

// The known pairs cover each padding case: one leftover byte gives two '=', two leftover bytes
// give one, and whole three-byte groups give none. decode returns an optional byte sequence, and
// empty text decodes to empty.
TEST(Base64, RoundTripsAndMatchesRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64::encode(std::string_view(plain)), encoded);
        const auto decoded = base64::decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
}

TEST(Base64, RefusesMalformedText) {
    // Rejects a wrong amount of padding, padding followed by more data, a character outside the
    // alphabet, and '=' before a data character.
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm=v"})
        EXPECT_FALSE(base64::decode(bad)) << bad;
}

// A random UUID prints as 36 characters of upper-case hex with the version digit 4 at index 14.
// Parsing accepts lower case, but the printed form is always upper case. The rejected forms are
// empty text, no hyphens, a non-hex letter, and an underscore in place of a hyphen.
TEST(Uuid, WritesUpperCaseAndReadsEitherCase) {
    const auto id = Uuid::random();
    const auto text = id.string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    const auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_NE(Uuid::random(), Uuid::random());
    for (const char* bad :
         {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
          "E621E1F8-C36C-495A-93FC_0C247A3E6E5F"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

// Counts user-perceived characters rather than bytes. A letter with a combining accent, a
// zero-width-joiner sequence and CR LF each count as one, while four regional indicators form two
// flags.
TEST(Text, CountsGraphemeClustersNotBytes) {
    EXPECT_EQ(text::graphemeCount(""), 0u);
    EXPECT_EQ(text::graphemeCount("abc"), 3u);
    EXPECT_EQ(text::graphemeCount("e\u0301"), 1u);                     // e + combining acute
    EXPECT_EQ(text::graphemeCount("\U0001F469\u200D\U0001F4BB"), 1u);  // woman technologist
    EXPECT_EQ(text::graphemeCount("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"), 2u);  // two flags
    EXPECT_EQ(text::graphemeCount("\r\n"), 1u);
}

// Takes the first n clusters, so n=2 on "a", "e" plus accent, "b" keeps the accent with its e. An
// n past the end returns the whole string.
TEST(Text, PrefixNeverSplitsACluster) {
    EXPECT_EQ(text::prefixGraphemes("ae\u0301b", 2), "ae\u0301");
    EXPECT_EQ(text::prefixGraphemes("ab", 5), "ab");
    EXPECT_EQ(text::prefixGraphemes("ab", 0), "");
}

// Both trims remove Unicode spaces such as no-break space and ideographic space, but only this one
// also strips line breaks like U+2028 and U+0085.
TEST(Text, TrimsUnicodeWhitespaceAndLineBreaks) {
    EXPECT_EQ(text::trimWhitespaceAndNewlines("  \t\n"), "");
    EXPECT_EQ(text::trimWhitespaceAndNewlines("\u00A0\u2028 key \u3000\u0085"), "key");
    EXPECT_EQ(text::trimWhitespaceAndNewlines("a b"), "a b");
}

// U+2028 and U+0085 stay at either end, and so does "\n", because this trim treats them as line
// breaks rather than whitespace.
TEST(Text, TrimsWhitespaceButKeepsLineBreaks) {
    EXPECT_EQ(text::trimWhitespace("\u00A0\t key \u3000"), "key");
    EXPECT_EQ(text::trimWhitespace(" key\n"), "key\n");
    EXPECT_EQ(text::trimWhitespace("\u2028key\u0085"), "\u2028key\u0085");
    EXPECT_EQ(text::trimWhitespace(" \t "), "");
}

TEST(Text, LowercasesUnicodeAndKeepsInvalidBytes) {
    EXPECT_EQ(text::lowercased("Codex-AARCH64"), "codex-aarch64");
    EXPECT_EQ(text::lowercased("\u00C9COLE \u0394"), "\u00E9cole \u03B4");
    // The literal is split so that B is not read as part of the \xFF hex escape. The invalid byte
    // is passed through while the ASCII letters around it are lowered.
    EXPECT_EQ(text::lowercased("A\xFF"
                               "B"),
              "a\xFF"
              "b");
}

TEST(Text, ReplacesInvalidUtf8WithTheReplacementCharacter) {
    EXPECT_EQ(text::replacingInvalidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(text::replacingInvalidUtf8("a\xFF"
                                         "b"),
              "a\uFFFDb");
    EXPECT_EQ(text::replacingInvalidUtf8("\xC3"), "\uFFFD");
    // Each byte of an encoded surrogate becomes its own replacement character, giving three, while
    // a lone truncated lead byte gives one.
    EXPECT_EQ(text::replacingInvalidUtf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

TEST(Text, TellsValidUtf8) {
    const std::pair<std::string, bool> rows[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
        {std::string("a\0b", 3), true},
        {"\xFF\xFE", false},
        {"\xC3", false},              // cut short
        {"\x80", false},              // lone continuation byte
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
    };
    for (const auto& [bytes, valid] : rows)
        EXPECT_EQ(text::isValidUtf8(bytes), valid) << ::testing::PrintToString(bytes);
}

}  // namespace
}  // namespace velantrix
