/*
 * Checks ClaudeSessionStatus: which names are session files, and how a session file's JSON becomes
 * a status or nothing. It also checks how newest picks the entry updated last, among a session's
 * entries whose process is alive.
 */
#include "shared/policy/ClaudeSessionStatus.hpp"

#include <gtest/gtest.h>

#include "platform/Clock.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using Activity = ClaudeSessionStatus::Activity;

TEST(ClaudeSessionStatus, SessionFileNames) {
    const struct {
        const char* name;
        bool expected;
    } cases[] = {
        {"123.json", true},      {"7.json", true},    {"\u0663\u0664.json", true},
        {".json", false},        {"abc.json", false}, {"12a.json", false},
        {"123.json.tmp", false}, {"123.JSON", false}, {"123", false},
        {"-12.json", false},     {"1 2.json", false}, {"12.json.json", false},
        {"\xFF.json", false},    {"0.json", true},
    };
    // A name is digits then exactly ".json": non-ASCII Unicode digits and "0" pass, while a sign,
    // a space, a letter, an upper-case suffix, an extra suffix or a stray \xFF byte fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClaudeSessionStatus::isSessionFileName(c.name), c.expected);
    }
}

TEST(ClaudeSessionStatus, SessionsDirectoryIsBelowHome) {
    testing::ScopedEnv home("HOME", "/home/tester");
    EXPECT_EQ(ClaudeSessionStatus::sessionsDirectory(), "/home/tester/.claude/sessions");
}

TEST(ClaudeSessionStatus, ParsesTheKeysItReads) {
    // cwd is not read, and an empty waitingFor counts as no label.
    const auto waiting = ClaudeSessionStatus::parse(
        R"({"pid":4242,"sessionId":"s-1","status":"waiting","waitingFor":"","cwd":"/x"})");
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(*waiting,
              (ClaudeSessionStatus{4242, "s-1", Activity::waiting, std::nullopt, std::nullopt}));

    // The largest 32-bit pid passes; statusUpdatedAt is in milliseconds, so 2000 becomes 2 s, less
    // kReferenceDateOffset.
    const auto labelled = ClaudeSessionStatus::parse(
        R"({"pid":2147483647,"sessionId":"s","status":"waiting","waitingFor":"permission",
            "statusUpdatedAt":2000,"updatedAt":5000})");
    ASSERT_TRUE(labelled.has_value());
    EXPECT_EQ(labelled->pid, 2147483647);
    EXPECT_EQ(labelled->waitingFor, "permission");
    EXPECT_DOUBLE_EQ(*labelled->statusUpdatedAt, 2.0 - kReferenceDateOffset);

    const struct {
        const char* json;
        std::optional<double> secondsSince1970;
        std::optional<std::string> waitingFor;
    } times[] = {
        {R"({"pid":1,"sessionId":"s","status":"idle","updatedAt":5000})", 5.0, std::nullopt},
        {R"({"pid":1,"sessionId":"s","status":"idle","statusUpdatedAt":"x","updatedAt":5000})", 5.0,
         std::nullopt},
        {R"({"pid":1,"sessionId":"s","status":"idle","statusUpdatedAt":true,"updatedAt":5})", 0.005,
         std::nullopt},
        {R"({"pid":1,"sessionId":"s","status":"idle","statusUpdatedAt":null})", std::nullopt,
         std::nullopt},
        {R"({"pid":1,"sessionId":"s","status":"busy","statusUpdatedAt":1700000000123.5})",
         1700000000.1235, std::nullopt},
        {R"({"pid":1,"sessionId":"s","status":"busy","waitingFor":42})", std::nullopt,
         std::nullopt},
        {R"({"pid":1.0,"sessionId":"s","status":"busy","waitingFor":"x"})", std::nullopt, "x"},
    };
    // When statusUpdatedAt is missing, a string or true, updatedAt stands in (5000 ms gives 5 s, 5
    // ms gives 0.005 s); with neither there is no time. Fractions of a millisecond are kept, and a
    // waitingFor that is not a string is dropped without failing the parse. A pid written 1.0
    // counts as whole.
    for (const auto& c : times) {
        SCOPED_TRACE(c.json);
        const auto status = ClaudeSessionStatus::parse(c.json);
        ASSERT_TRUE(status.has_value());
        ASSERT_EQ(status->statusUpdatedAt.has_value(), c.secondsSince1970.has_value());
        if (c.secondsSince1970) {
            EXPECT_NEAR(*status->statusUpdatedAt, *c.secondsSince1970 - kReferenceDateOffset, 1e-6);
        }
        EXPECT_EQ(status->waitingFor, c.waitingFor);
    }
}

TEST(ClaudeSessionStatus, InvalidFiles) {
    // Each gives no status: an unknown or capitalized activity, an empty or non-string session id,
    // a pid that is a string, a fraction, true, null, below 1 or past 2147483647, a missing key, a
    // top-level array, or text that is not a JSON object.
    const char* cases[] = {
        R"({"pid":4242,"sessionId":"s","status":"Busy"})",
        R"({"pid":4242,"sessionId":"","status":"busy"})",
        R"({"pid":"4242","sessionId":"s","status":"busy"})",
        R"({"pid":0,"sessionId":"s","status":"busy"})",
        R"({"pid":-1,"sessionId":"s","status":"busy"})",
        R"({"pid":4294967296,"sessionId":"s","status":"busy"})",
        R"({"pid":2147483648,"sessionId":"s","status":"busy"})",
        R"({"pid":42.5,"sessionId":"s","status":"busy"})",
        R"({"pid":true,"sessionId":"s","status":"busy"})",
        R"({"pid":null,"sessionId":"s","status":"busy"})",
        R"({"sessionId":"s","status":"busy"})",
        R"({"pid":4242,"status":"busy"})",
        R"({"pid":4242,"sessionId":7,"status":"busy"})",
        R"({"pid":4242,"sessionId":"s"})",
        R"({"pid":4242,"sessionId":"s","status":"asleep"})",
        R"([{"pid":4242,"sessionId":"s","status":"busy"}])",
        "",
        "{",
        "null",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(ClaudeSessionStatus::parse(json).has_value());
    }
}

// Builds a status with no waiting label, so the newest cases differ only in pid, session, activity
// and time.
ClaudeSessionStatus status(std::int32_t pid, const std::string& session, Activity activity,
                           std::optional<double> at) {
    return {pid, session, activity, std::nullopt, at};
}

TEST(ClaudeSessionStatus, NewestOfASession) {
    const auto alive = [](std::int32_t pid) { return pid != 99; };
    const std::vector<ClaudeSessionStatus> statuses{
        status(1, "a", Activity::busy, std::nullopt), status(2, "a", Activity::idle, 10),
        status(3, "a", Activity::waiting, 10),  // same time: the earlier entry wins
        status(99, "a", Activity::busy, 50),    // its process is dead
        status(4, "b", Activity::waiting, 100),       status(5, "A", Activity::waiting, 100),
    };
    // For "a", pid 1 has no time, and pids 2 and 3 tie at 10, so the earlier, 2, wins; pid 99 at
    // 50 is passed over as dead, and "A" is a separate session from "a".
    EXPECT_EQ(ClaudeSessionStatus::newest("a", statuses, alive)->pid, 2);
    EXPECT_EQ(ClaudeSessionStatus::newest("b", statuses, alive)->pid, 4);
    EXPECT_EQ(ClaudeSessionStatus::newest("A", statuses, alive)->pid, 5);
    EXPECT_FALSE(ClaudeSessionStatus::newest("c", statuses, alive).has_value());
    // With no live process there is no answer.
    EXPECT_FALSE(
        ClaudeSessionStatus::newest("a", statuses, [](std::int32_t) { return false; }).has_value());

    // Without any time the first one stands; a later one with a time replaces it.
    const std::vector<ClaudeSessionStatus> untimed{status(7, "x", Activity::busy, std::nullopt),
                                                   status(8, "x", Activity::idle, std::nullopt),
                                                   status(9, "x", Activity::idle, -1e9)};
    // An untimed entry loses to a timed one, even one at -1e9, so pid 9 wins; among untimed ones
    // the first, pid 7, stands.
    EXPECT_EQ(ClaudeSessionStatus::newest("x", untimed, alive)->pid, 9);
    EXPECT_EQ(ClaudeSessionStatus::newest("x", {untimed[0], untimed[1]}, alive)->pid, 7);
}

TEST(ClaudeSessionStatus, ActivityRawValues) {
    for (const auto activity : {Activity::busy, Activity::idle, Activity::waiting})
        EXPECT_EQ(activityFromRawValue(rawValue(activity)), activity);
    // Raw values read back case-sensitively: "Idle" is not idle.
    EXPECT_FALSE(activityFromRawValue("Idle").has_value());
}

}  // namespace
}  // namespace velantrix
