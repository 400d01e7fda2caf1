/*
 * Exercises PersistedDaemonState's decoding of the saved daemon file and its encoding back to
 * bytes. The table accepts both the current object form and an older bare-array form. A malformed
 * part, even a single bad assertion among good ones, makes decode reject the whole file instead of
 * keeping the good entries. The round trip compares encode with json::dump of toJSON, then decodes
 * the bytes back to an equal state.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/model/PersistedDaemonState.hpp"

namespace velantrix {
namespace {

// kValid has only the required fields; kValid2 adds the expiry, origin and display flag;
// kBadOrigin is otherwise complete but names an origin that AssertionOrigin does not have, so it
// must fail decoding.
const std::string kValid =
    R"({"key":"codex:1","tool":"codex","pid":10,"processName":"codex","acquiredAt":5,)"
    R"("lastActivityAt":6})";
const std::string kValid2 =
    R"({"key":"hold:00aa11bb","tool":"manual","pid":-1,"processName":"manual","acquiredAt":1,)"
    R"("lastActivityAt":1,"expiresAt":3601,"origin":"manual","holdsDisplay":true})";
const std::string kBadOrigin =
    R"({"key":"x:1","tool":"x","pid":1,"processName":"x","acquiredAt":1,"lastActivityAt":1,)"
    R"("origin":"robot"})";

TEST(PersistedDaemonState, DecodeTable) {
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
        std::size_t count;
        bool paused;
    };
    // Each case gives the bytes, whether decode returns a value, and if so the expected assertion
    // count and paused flag. The current form needs both keys, with paused a real Boolean. The
    // older array form carries no flag and decodes as not paused.
    const Case cases[] = {
        {"current, paused", R"({"assertions": [], "paused": true})", true, 0, true},
        {"current, two", R"({"assertions":[)" + kValid + "," + kValid2 + R"(],"paused":false})",
         true, 2, false},
        {"older bare array", "[" + kValid + "," + kValid2 + "]", true, 2, false},
        {"older empty array", "[]", true, 0, false},
        {"missing paused", R"({"assertions": []})", false, 0, false},
        {"null paused", R"({"assertions": [], "paused": null})", false, 0, false},
        {"paused as number", R"({"assertions": [], "paused": 0})", false, 0, false},
        {"missing assertions", R"({"paused": false})", false, 0, false},
        {"one bad assertion among good ones",
         R"({"assertions":[)" + kValid + "," + kBadOrigin + R"(],"paused":false})", false, 0,
         false},
        {"bare array with a bad assertion", "[" + kValid + "," + kBadOrigin + "]", false, 0, false},
        {"not JSON", "{\"assertions\": [", false, 0, false},
        {"empty file", "", false, 0, false},
        {"JSON null", "null", false, 0, false},
        {"JSON string", "\"state\"", false, 0, false},
        {"unknown keys ignored", R"({"assertions":[],"paused":false,"version":9})", true, 0, false},
    };
    for (const auto& c : cases) {
        const auto state = PersistedDaemonState::decode(c.bytes);
        ASSERT_EQ(state.has_value(), c.accepted) << c.name;
        // Rejected cases carry zero counts and false flags that are never checked.
        if (!state)
            continue;
        EXPECT_EQ(state->assertions.size(), c.count) << c.name;
        EXPECT_EQ(state->paused, c.paused) << c.name;
    }
}

// The older form keeps the array's order, so entries come back as they were written, not sorted by
// key.
TEST(PersistedDaemonState, OlderFormKeepsFileOrder) {
    const auto state = PersistedDaemonState::decode("[" + kValid + "," + kValid2 + "]");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->assertions[0].key, "codex:1");
    EXPECT_EQ(state->assertions[1].key, "hold:00aa11bb");
    EXPECT_EQ(state->assertions[1].origin, AssertionOrigin::manual);
}

TEST(PersistedDaemonState, SavedBytesDecodeToTheSameState) {
    PersistedDaemonState state;
    Assertion waiting = Assertion::make("claude-code:s", "claude-code", std::string("a/b"), 42,
                                        "claude", 100.125, 30.0, AssertionOrigin::hook, true);
    waiting.waitingFor = "permission";
    waiting.lastActivityAt = 110.5;
    state.assertions = {
        waiting, Assertion::make("sniffed:codex:7", "codex", "auto (process sniffing)", 7, "codex",
                                 200, std::nullopt, AssertionOrigin::sniffed, false)};
    state.paused = true;

    const std::string bytes = state.encode();
    // The encoded state is a single line with no newline anywhere.
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    // Put together from the assertions' own encodings, the bytes are those of the whole value,
    // text that is not UTF-8 and characters that need escaping included.
    EXPECT_EQ(bytes, json::dump(state.toJSON()));
    PersistedDaemonState odd{{waiting}, false};
    odd.assertions[0].reason = "quote \" slash / \x01 bad \xff\xfe";
    EXPECT_EQ(odd.encode(), json::dump(odd.toJSON()));
    EXPECT_EQ(PersistedDaemonState{}.encode(), json::dump(PersistedDaemonState{}.toJSON()));
    const auto back = PersistedDaemonState::decode(bytes);
    ASSERT_TRUE(back);
    // Equality over every assertion field, including fractional times such as 100.125 and the
    // waitingFor set after make, shows nothing is lost between encode and decode.
    EXPECT_EQ(back->assertions, state.assertions);
    EXPECT_TRUE(back->paused);

    // An empty state encodes to an empty assertions array with paused false; comparing parsed JSON
    // ignores key order and spacing.
    const json::Json json = json::parse(PersistedDaemonState{}.encode());
    EXPECT_EQ(json, json::parse(R"({"assertions":[],"paused":false})"));
}

}  // namespace
}  // namespace velantrix
