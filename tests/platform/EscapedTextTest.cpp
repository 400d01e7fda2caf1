/*
 * Tests escapeControlCharacters, which rewrites characters that could break or disguise a log line
 * into visible escapes and keeps all other text. It also checks that Logger applies this escaping
 * before a message reaches the sink.
 */
#include "platform/EscapedText.hpp"

#include <gtest/gtest.h>

#include "platform/Logger.hpp"
#include "platform/testing/CapturingLogSink.hpp"

namespace velantrix {
namespace {

TEST(EscapedText, ControlCharactersAreWrittenOutAndEverythingElseIsKept) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "claude-code:abc-123", "claude-code:abc-123"},
        {"empty", "", ""},
        {"a line feed that would start a log line of its own",
         "codex:a\n[morvane.velantrix.daemon:Daemon] acquire key='x'",
         "codex:a\\n[morvane.velantrix.daemon:Daemon] acquire key='x'"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"clear screen", "s\x1b[2J\x1b[H", "s\\x1b[2J\\x1b[H"},
        {"window title", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 control sequence introducer",
         "a\xc2\x9b"
         "2J",
         "a\\u009b2J"},
        {"bytes that are not UTF-8",
         "a\xff\x9b"
         "b\xc3",
         "a\\xff\\x9bb\\xc3"},
        {"letters, dashes and emoji", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9a\x80",
         "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9a\x80"},
        {"a combining mark", "e\xcc\x81", "e\xcc\x81"},
        {"a backslash stays as it is", "a\\nb", "a\\nb"},
        {"the first code point past the C1 controls", "\xc2\xa0", "\xc2\xa0"},
        // In "[evil\u202egnp.exe] \u2014 0m" everything after the override reads backwards.
        {"a right-to-left override", "evil\xe2\x80\xaegnp.exe", "evil\\u202egnp.exe"},
        {"the other bidirectional embeddings and overrides",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
        {"bidirectional isolates",
         "a\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"
         "b",
         "a\\u2066\\u2067\\u2068\\u2069b"},
        {"bidirectional marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8\xe2\x80\xa9"
         "b",
         "a\\u2028\\u2029b"},
        {"a joiner within an emoji stays", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
         "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
        {"right-to-left letters stay", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
    };
    // Each case's description is added to its failure message.
    for (const auto& c : cases)
        EXPECT_EQ(escapeControlCharacters(c.text), c.shown) << c.what;
}

TEST(EscapedText, EveryLogLineReachesTheSinkEscaped) {
    // Log messages written in this scope are collected by the capture's sink and read back by
    // component name.
    testing::ScopedLogCapture capture;
    Logger("morvane.velantrix.daemon", "Daemon")
        .notice("acquire key='codex:a\nforged line\x1b[2J'");
    const auto lines = capture.sink().messages("Daemon");
    // There must be exactly one message, so the line feed inside the key did not split it into two
    // lines, and the escape sequence arrives as text.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "acquire key='codex:a\\nforged line\\x1b[2J'");
}

}  // namespace
}  // namespace velantrix
