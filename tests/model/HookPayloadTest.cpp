/*
 * Checks the readers that pull single fields out of a hook's raw JSON payload text: top-level
 * strings such as the session and agent IDs, the run_in_background flag, and the Monitor tool's
 * deadline. On malformed, truncated or non-object input, each reader returns an empty value or
 * false instead of throwing. The tables pair payloads with their expected results.
 */
#include <gtest/gtest.h>

#include "shared/model/HookPayload.hpp"

namespace velantrix {
namespace {

using Deadline = HookPayload::MonitorDeadline;

// A value counts only when it is a non-empty string at the top level. Empty strings, numbers,
// booleans, null, arrays and nested keys all give nullopt, and so does text that is not a complete
// JSON object. Whitespace around the object is allowed.
TEST(HookPayload, StringReadersTable) {
    struct Case {
        const char* payload;
        std::optional<std::string> sessionID;
        std::optional<std::string> agentID;
    };
    const Case cases[] = {
        {R"({"session_id":"abc","agent_id":"sub-1"})", "abc", "sub-1"},
        {R"({"session_id":"a/b é","hook_event_name":"Stop"})", "a/b é", std::nullopt},
        {R"({"session_id":""})", std::nullopt, std::nullopt},
        {R"({"session_id":42,"agent_id":true})", std::nullopt, std::nullopt},
        {R"({"session_id":null,"agent_id":["x"]})", std::nullopt, std::nullopt},
        {R"({"nested":{"session_id":"abc"}})", std::nullopt, std::nullopt},
        {R"(["session_id","abc"])", std::nullopt, std::nullopt},
        {R"("abc")", std::nullopt, std::nullopt},
        {"session_id=abc", std::nullopt, std::nullopt},
        {R"({"session_id":"abc")", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"  \n{\"session_id\":\"s\"}\n", "s", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HookPayload::sessionID(c.payload), c.sessionID) << c.payload;
        EXPECT_EQ(HookPayload::agentID(c.payload), c.agentID) << c.payload;
    }
    // string() reads any top-level key by name with the same rules.
    EXPECT_EQ(HookPayload::string("cwd", R"({"cwd":"/tmp"})"), "/tmp");
}

// True only for true, or a number equal to 1 (such as 1 and 1.0), inside a tool_input object. The
// values 0, 2, a string and null all give false, as does the key placed at the top level.
TEST(HookPayload, RunInBackgroundTable) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"tool_input":{"run_in_background":true}})", true},
        {R"({"tool_input":{"run_in_background":1}})", true},
        {R"({"tool_input":{"run_in_background":1.0}})", true},
        {R"({"tool_input":{"run_in_background":false}})", false},
        {R"({"tool_input":{"run_in_background":0}})", false},
        {R"({"tool_input":{"run_in_background":2}})", false},
        {R"({"tool_input":{"run_in_background":"true"}})", false},
        {R"({"tool_input":{"run_in_background":null}})", false},
        {R"({"tool_input":{}})", false},
        {R"({"tool_input":"run_in_background"})", false},
        {R"({"tool_input":[true]})", false},
        {R"({"run_in_background":true})", false},
        {R"({})", false},
        {"not json", false},
    };
    for (const auto& [payload, expected] : cases)
        EXPECT_EQ(HookPayload::runInBackground(payload), expected) << payload;
}

// Only a tool_name of exactly Monitor yields a deadline; other names, lower case or no name give
// nullopt. timeout_ms is converted from milliseconds to seconds (600000 gives 600, 1500.5 gives
// 1.5005) and capped at 3600, so 7200000 gives 3600. Zero, negative or non-numeric values fall
// back to 300. persistent set to true or 1 overrides any timeout, while false or a string is
// ignored.
TEST(HookPayload, MonitorDeadlineTable) {
    const std::pair<const char*, std::optional<Deadline>> cases[] = {
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":600000}})", Deadline::seconds(600)},
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":7200000}})", Deadline::seconds(3600)},
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":3600000}})", Deadline::seconds(3600)},
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":1500.5}})",
         Deadline::seconds(1.5005)},
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":0}})", Deadline::seconds(300)},
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":-10}})", Deadline::seconds(300)},
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":"600000"}})", Deadline::seconds(300)},
        {R"({"tool_name":"Monitor","tool_input":{"timeout_ms":true}})", Deadline::seconds(300)},
        {R"({"tool_name":"Monitor","tool_input":{}})", Deadline::seconds(300)},
        {R"({"tool_name":"Monitor","tool_input":"x"})", Deadline::seconds(300)},
        {R"({"tool_name":"Monitor"})", Deadline::seconds(300)},
        {R"({"tool_name":"Monitor","tool_input":{"persistent":true,"timeout_ms":1000}})",
         Deadline::persistent()},
        {R"({"tool_name":"Monitor","tool_input":{"persistent":1}})", Deadline::persistent()},
        {R"({"tool_name":"Monitor","tool_input":{"persistent":false,"timeout_ms":1000}})",
         Deadline::seconds(1)},
        {R"({"tool_name":"Monitor","tool_input":{"persistent":"true"}})", Deadline::seconds(300)},
        {R"({"tool_name":"monitor","tool_input":{"timeout_ms":600000}})", std::nullopt},
        {R"({"tool_name":"Bash","tool_input":{"persistent":true}})", std::nullopt},
        {R"({"tool_input":{"persistent":true}})", std::nullopt},
        {R"({"tool_name":["Monitor"]})", std::nullopt},
        {"Monitor", std::nullopt},
    };
    for (const auto& [payload, expected] : cases)
        EXPECT_EQ(HookPayload::monitorDeadline(payload), expected) << payload;
}

// persistent is a case of its own, distinct even from a zero-second deadline.
TEST(HookPayload, MonitorDeadlineEquality) {
    EXPECT_EQ(Deadline::persistent(), Deadline::persistent());
    EXPECT_EQ(Deadline::seconds(2), Deadline::seconds(2));
    EXPECT_NE(Deadline::seconds(2), Deadline::seconds(3));
    EXPECT_NE(Deadline::seconds(0), Deadline::persistent());
}

}  // namespace
}  // namespace velantrix
