/*
 * Tests BackgroundBashHold: plan turns a hook payload into a hold key and time to live for a
 * background Bash or a Monitor, makeID makes the ids, and isBackgroundBashKey recognizes the keys.
 */
#include "shared/policy/BackgroundBashHold.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace velantrix {
namespace {

TEST(BackgroundBashHold, Plans) {
    // A background Bash holds a day (86400 s) by default; a caller's maximum replaces that, even
    // above a day.
    const std::string bash = R"({"tool_name":"Bash","tool_input":{"run_in_background":true}})";
    // A Monitor holds its timeout_ms plus 60 s: 120000 ms gives 180 s, and no timeout means 300 +
    // 60. The timeout counts at most an hour, so 99999999 ms gives 3660, and persistent means a
    // day.
    const std::string monitor = R"({"tool_name":"Monitor","tool_input":{"timeout_ms":120000}})";
    const struct {
        std::string payload;
        std::optional<double> maxTTL;
        std::optional<double> ttl;
    } cases[] = {
        {bash, std::nullopt, 86400},
        {bash, 3600, 3600},
        {bash, 100000, 100000},  // the caller's maximum is the cap, even above a day
        {R"({"tool_name":"Bash","tool_input":{"run_in_background":false}})", std::nullopt,
         std::nullopt},
        {R"({"tool_name":"Bash","tool_input":{}})", std::nullopt, std::nullopt},
        {R"({"tool_name":"Bash","tool_input":{"run_in_background":"true"}})", std::nullopt,
         std::nullopt},
        {monitor, std::nullopt, 180},
        {monitor, 100, 100},
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":120000,"persistent":true}})", 500,
         500},
        {R"({"tool_name":"Monitor","tool_input":{"persistent":true}})", std::nullopt, 86400},
        {R"({"tool_name":"Monitor"})", std::nullopt, 360},  // the 300 s default plus slack
        {R"({"tool_name":"Monitor","tool_input":{"run_in_background":false}})", std::nullopt, 360},
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":99999999}})", std::nullopt, 3660},
        {R"({"tool_name":"monitor","tool_input":{"timeout_ms":1000}})", std::nullopt, std::nullopt},
        {"[]", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Only a literal true for run_in_background counts, "monitor" in lowercase is no match,
        // and anything that is not a JSON object gives no plan.
        const auto plan = BackgroundBashHold::plan(c.payload, "claude-code", c.maxTTL, "1a2b3c4d");
        ASSERT_EQ(plan.has_value(), c.ttl.has_value());
        if (plan) {
            EXPECT_EQ(plan->key, "claude-code:bg-1a2b3c4d");
            EXPECT_DOUBLE_EQ(plan->ttl, *c.ttl);
        }
    }
}

TEST(BackgroundBashHold, KeyIsQualifiedWithTheTool) {
    // There is no tool_name here, yet a plan comes back; the key is the tool as given, then ":bg-"
    // and the id.
    const std::string bash = R"({"tool_input":{"run_in_background":true}})";
    EXPECT_EQ(BackgroundBashHold::plan(bash, "codex", std::nullopt, "0000ffff")->key,
              "codex:bg-0000ffff");
    EXPECT_EQ(BackgroundBashHold::plan(bash, "unknown", std::nullopt, "0000ffff")->key,
              "unknown:bg-0000ffff");
}

TEST(BackgroundBashHold, IdsAreEightLowercaseHexDigits) {
    const std::regex form("[0-9a-f]{8}");
    const auto first = BackgroundBashHold::makeID();
    bool differs = false;
    for (int i = 0; i < 16; ++i) {
        const auto id = BackgroundBashHold::makeID();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        // Every id must match the form, and at least one of the 16 must differ from the first.
        differs = differs || id != first;
    }
    EXPECT_TRUE(differs);
}

TEST(BackgroundBashHold, IsBackgroundBashKey) {
    const struct {
        const char* key;
        bool expected;
    } cases[] = {
        {"claude-code:bg-1a2b3c4d", true},
        {"codex:abc", false},
        {"bg-1a2b3c4d", false},
        {"x:y:bg-1", false},
        {":bg-", true},
        {"codex:bg", false},
        {"codex:BG-1", false},
        {"hold:1a2b3c4d", false},
    };
    // Only a lowercase "bg-" right after the only colon counts: no colon, a second colon, "bg"
    // without the dash or "BG-" fail, while ":bg-" passes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(BackgroundBashHold::isBackgroundBashKey(c.key), c.expected);
    }
}

}  // namespace
}  // namespace velantrix
