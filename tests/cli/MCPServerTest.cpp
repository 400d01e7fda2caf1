/*
 * Drives the MCP server end to end: each table case pipes JSON-RPC lines into the real program run
 * as "mcp", with a scripted fake daemon answering its commands, then compares every stdout line
 * and every request body the daemon received against the case, both parsed as JSON so key order
 * and spacing don't matter. The cases cover malformed and oversized lines, protocol methods, and
 * the three tools with daemon replies, refusals, missing answers and an absent daemon. A second
 * table checks that bad minutes figures are refused before anything reaches the daemon. Direct
 * tests then call run, handleLine and statusText in-process to check the start-up banner, the tool
 * list and its texts, and how a status snapshot is worded.
 */
#include "cli/MCPServer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/Clock.hpp"
#include "shared/model/DaemonStatus.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/ForeignPlatformWords.hpp"

// The table below leaves trailing fields of a case at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velantrix::testing {
namespace {

using json::Json;
using Reply = FakeCommandDaemon::Reply;

// Builds the result of a tools/call as the server writes it: one text content item plus the
// isError flag; id defaults to 1 because call() always sends id 1.
Json toolText(const std::string& text, bool isError, int id = 1) {
    return Json{
        {"jsonrpc", "2.0"},
        {"id", id},
        {"result",
         {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}}}};
}

// Builds a JSON-RPC error answer; id is a Json so cases can pass null for lines whose id could not
// be read, as every parse error in the table does.
Json rpcError(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Wraps a tool name and raw argument text into a tools/call request with id 1; arguments is pasted
// in unquoted, so it must itself be JSON text, which lets cases send arrays, nulls or huge
// numbers.
std::string call(const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}";
}

// One table row. Trailing fields default, so a row that stops after responses scripts no replies
// and expects the daemon to receive no request at all.
struct Case {
    std::string name;
    std::string input;
    // Answers expected on stdout, one per line, in order; an empty list means the server must
    // write nothing, as for notifications.
    std::vector<Json> responses;
    // Handed to the fake daemon in order, one for each request it receives; stayOpen leaves a
    // request unanswered.
    std::vector<Reply> replies{};
    std::vector<std::string> requests{};  // as JSON, in order
    // When false no fake daemon is started, so tool calls take the unreachable path and no request
    // bodies are read.
    bool daemonRunning = true;
    // Extra command-line words placed after "mcp", such as the tool name the server reports to the
    // daemon.
    std::vector<std::string> arguments{};
};

// gtest calls this to print a parameter in failure messages; printing only the name keeps the
// report readable instead of dumping the whole struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// Suffix that every successful keep_awake text carries, before any sleep-block warning that
// follows it.
const std::string placedTail = " \u2014 call release_awake with this id when the task finishes.";

// A hold placed while the sleep block is not in place.
CLIResponse placedWithoutTheBlock(const std::string& key, const std::string& warning) {
    // A daemon answer for a placed one-hour hold that also carries the given sleep-block warning,
    // which the text appends after the suffix.
    CLIResponse response = placedHold(key, 3600);
    response.sleepBlockWarning = warning;
    return response;
}

std::vector<Case> cases() {
    // keep_awake's unreachable text says the hold was not placed, while the other tools only say
    // the daemon isn't reachable. The expiry wording uses the daemon's ttl when it sends one: 90 s
    // is 1.5 min and rounds to about 2; a ttl below what was asked, 14400 s against 600 min, adds
    // the settings note with the asked figure, and 900 s against the 60-minute default adds it
    // without one. With no ttl it shows the asked minutes or 60.
    const std::string unreachableHold =
        "The Velantrix daemon isn't reachable, so the hold was not placed.";
    // Lines of 30000 nested brackets get a parse error with a null id and the next line is still
    // answered, while an id nested 63 levels is echoed back. Unknown methods get -32601 only when
    // an id is present. For keep_awake, minutes become a ttl in seconds (30 becomes 1800, 1
    // becomes 60); pid 0 and a pid of 2^32 are left out of the request; 1e308 minutes times 60
    // exceeds the double range, so the ttl sent is the largest double.
    return {
        {"not JSON", "{\n", {rpcError(nullptr, -32700, "Parse error")}},
        {"a bare number", "42\n", {rpcError(nullptr, -32700, "Parse error")}},
        {"a line nested too deeply, then a good one",
         R"({"id":)" + std::string(30000, '[') + std::string(30000, ']') +
             R"(,"method":"ping"})"
             "\n"
             R"({"id":9,"method":"ping"})",
         {rpcError(nullptr, -32700, "Parse error"),
          Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}}},
        {"params and tool arguments nested too deeply, each then a good one",
         R"({"id":1,"method":"initialize","params":)" + std::string(30000, '[') +
             std::string(30000, ']') +
             "}\n"
             R"({"id":2,"method":"ping"})"
             "\n"
             R"({"id":3,"method":"tools/call","params":{"name":"keep_awake","arguments":)" +
             std::string(30000, '[') + std::string(30000, ']') +
             "}}\n"
             R"({"id":4,"method":"ping"})",
         {rpcError(nullptr, -32700, "Parse error"),
          Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}},
          rpcError(nullptr, -32700, "Parse error"),
          Json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", Json::object()}}}},
        {"an id nested as deeply as allowed is answered with it",
         R"({"method":"ping","id":)" + std::string(63, '[') + std::string(63, ']') + "}",
         {Json{{"jsonrpc", "2.0"},
               {"id", json::parse(std::string(63, '[') + std::string(63, ']'))},
               {"result", Json::object()}}}},
        {"an array",
         "[1,2]\n",
         {rpcError(nullptr, -32600, "Invalid request: expected a JSON-RPC object")}},
        {"unknown method with an id",
         R"({"jsonrpc":"2.0","id":7,"method":"foo"})"
         "\n",
         {rpcError(7, -32601, "Method not found: foo")}},
        {"unknown method without an id",
         R"({"jsonrpc":"2.0","method":"foo"})"
         "\n",
         {}},
        {"a message without a text method",
         R"({"id":3,"method":5})"
         "\n",
         {}},
        {"empty lines are skipped",
         "\n\r\n"
         R"({"id":"a","method":"ping"})"
         "\r\n",
         {Json{{"jsonrpc", "2.0"}, {"id", "a"}, {"result", Json::object()}}}},
        {"notifications get no answer",
         R"({"method":"notifications/initialized"})"
         "\n"
         R"({"method":"notifications/cancelled","params":{"requestId":1}})"
         "\n",
         {}},
        {"initialize with a supported version",
         R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
         {Json{{"jsonrpc", "2.0"},
               {"id", 1},
               {"result",
                {{"protocolVersion", "2025-03-26"},
                 {"capabilities", {{"tools", Json::object()}}},
                 {"serverInfo", {{"name", "velantrix"}, {"version", "1.11.0"}}}}}}}},
        {"initialize with another version, without an id",
         R"({"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
         {Json{{"jsonrpc", "2.0"},
               {"id", nullptr},
               {"result",
                {{"protocolVersion", "2024-11-05"},
                 {"capabilities", {{"tools", Json::object()}}},
                 {"serverInfo", {{"name", "velantrix"}, {"version", "1.11.0"}}}}}}}},
        {"ping with a null id",
         R"({"id":null,"method":"ping"})",
         {Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", Json::object()}}}},
        {"tools/call without a name",
         R"({"id":3,"method":"tools/call","params":{}})",
         {rpcError(3, -32602, "tools/call requires a tool name")}},
        {"tools/call of an unknown tool",
         call("sleep_now", "{}"),
         {toolText("Unknown tool: sleep_now", true)}},

        // keep_awake.
        {"keep_awake for 30 minutes",
         call("keep_awake", R"({"reason":"migrate","minutes":30})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:0a1b2c3d). Expires in about 30 min" +
                       placedTail,
                   false)},
         {Reply::respond(placedHold("hold:0a1b2c3d", 1800))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"migrate","ttl":1800})"}},
        {"keep_awake until a process exits",
         call("keep_awake", R"({"reason":"build","pid":4242,"minutes":1})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:00000001). Releases when process 4242 exits, or in about 2 min" +
                       placedTail,
                   false)},
         {Reply::respond(placedHold("hold:00000001", 90))},
         {R"({"op":"hold","tool":"claude-code","processName":"claude-code","reason":"build","pid":4242,"ttl":60})"},
         true,
         {"--tool", "claude-code"}},
        {"keep_awake with pid 0 and no minutes",
         call("keep_awake", R"({"reason":"build","pid":0,"minutes":null})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:00000002). Expires in about 60 min" +
                       placedTail,
                   false)},
         {Reply::respond(placedHold("hold:00000002", std::nullopt))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"build"})"}},
        {"keep_awake with a pid beyond 32 bits",
         call("keep_awake", R"({"reason":"r","pid":4294967296})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:00000003). Expires in about 60 min" +
                       placedTail,
                   false)},
         {Reply::respond(placedHold("hold:00000003", 3600))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r"})"}},
        {"keep_awake with a display the daemon holds",
         call("keep_awake", R"({"reason":"r","keep_display_awake":true})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:00000004). The display is held awake too. Expires in about 60 min" +
                       placedTail,
                   false)},
         {Reply::respond(placedHold("hold:00000004", 3600, true))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r","display":true})"}},
        {"keep_awake with a display against an old daemon",
         call("keep_awake", R"({"reason":"r","keep_display_awake":true})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:00000005). WARNING: the running Velantrix daemon predates display "
                   "holds \u2014 the display is NOT being kept awake. Expires in about 60 min" +
                       placedTail,
                   false)},
         {Reply::respond(placedHold("hold:00000005", 3600))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r","display":true})"}},
        {"keep_awake with a display logind does not let the daemon keep on",
         call("keep_awake", R"({"reason":"r","keep_display_awake":true})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:0000000b). WARNING: The display is not kept on, so the screen may "
                   "blank or lock while an agent reads it. Cause: Refused. Retrying. Expires in "
                   "about 60 min" +
                       placedTail,
                   false)},
         {Reply::respond([] {
             // The answer reports the display held but also carries a warning, and the text shows
             // that warning in place of the display sentence, before the expiry.
             CLIResponse response = placedHold("hold:0000000b", 3600, true);
             response.displayHoldWarning =
                 "The display is not kept on, so the screen may blank or lock while an agent "
                 "reads it. Cause: Refused. Retrying.";
             return response;
         }())},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r","display":true})"}},
        {"keep_awake while the sleep block is not in place",
         call("keep_awake", R"({"reason":"r"})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:00000007). Expires in about 60 min" +
                       placedTail +
                       " WARNING: The sleep block couldn't be fully applied \u2014 your "
                       "computer may still sleep when the lid closes. Retrying.",
                   false)},
         {Reply::respond(placedWithoutTheBlock(
             "hold:00000007",
             "The sleep block couldn't be fully applied \u2014 your computer may still sleep "
             "when the lid closes. Retrying."))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r"})"}},
        {"keep_awake with a huge minutes figure",
         call("keep_awake", R"({"reason":"r","minutes":1e308})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:00000006). Expires in about 9223372036854775807 min" +
                       placedTail,
                   false)},
         {Reply::respond(placedHold("hold:00000006", std::nullopt))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r","ttl":1.7976931348623157e308})"}},
        {"keep_awake capped by the user's setting",
         call("keep_awake", R"({"reason":"r","minutes":600})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:00000008). Expires in about 240 min (the longest hold the user's "
                   "settings allow; 600 min were asked for)" +
                       placedTail,
                   false)},
         {Reply::respond(placedHold("hold:00000008", 4 * 3600))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r","ttl":36000})"}},
        {"keep_awake without minutes capped by the user's setting",
         call("keep_awake", R"({"reason":"r","pid":4242})"),
         {toolText("Keeping the computer awake, including with the lid closed (hold id: "
                   "hold:00000009). Releases when process 4242 exits, or in about 15 min (the "
                   "longest hold the user's settings allow)" +
                       placedTail,
                   false)},
         {Reply::respond(placedHold("hold:00000009", 900))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r","pid":4242})"}},
        {"keep_awake with an empty reason",
         call("keep_awake", R"({"reason":""})"),
         {toolText("keep_awake requires a 'reason'.", true)}},
        {"keep_awake without arguments",
         R"({"id":1,"method":"tools/call","params":{"name":"keep_awake","arguments":[1]}})",
         {toolText("keep_awake requires a 'reason'.", true)}},
        {"keep_awake while paused",
         call("keep_awake", R"({"reason":"r"})"),
         {toolText("Velantrix is paused \u2014 resume it to place a hold.", true)},
         {Reply::respond(refused("Velantrix is paused \u2014 resume it to place a hold."))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r"})"}},
        {"keep_awake refused without a text",
         call("keep_awake", R"({"reason":"r"})"),
         {toolText("Could not place the hold.", true)},
         {Reply::respond(answer(true))},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r"})"}},
        {"keep_awake unanswered",
         call("keep_awake", R"({"reason":"r"})"),
         {toolText(unansweredText("the hold may still be placed"), true)},
         {Reply::stayOpen()},
         {R"({"op":"hold","tool":"manual","processName":"manual","reason":"r"})"}},
        {"keep_awake without a daemon",
         call("keep_awake", R"({"reason":"r"})"),
         {toolText(unreachableHold, true)},
         {},
         {},
         false},

        // release_awake.
        {"release_awake",
         call("release_awake", R"({"hold_id":"hold:0a1b2c3d"})"),
         {toolText("Released hold:0a1b2c3d. The computer can sleep normally once nothing else is "
                   "holding it awake.",
                   false)},
         {Reply::respond(refused("ignored"))},
         {R"({"op":"release","key":"hold:0a1b2c3d","tool":"mcp"})"}},
        {"release_awake of nothing",
         call("release_awake", R"({"hold_id":"abc"})"),
         {toolText("Nothing to release \u2014 no assertion for key 'abc' \u2014 released nothing",
                   false)},
         {Reply::respond(withWarning("no assertion for key 'abc' \u2014 released nothing"))},
         {R"({"op":"release","key":"abc","tool":"mcp"})"}},
        {"release_awake without an id",
         call("release_awake", R"({"hold_id":5})"),
         {toolText("release_awake requires a 'hold_id'.", true)}},
        {"release_awake unanswered",
         call("release_awake", R"({"hold_id":"x"})"),
         {toolText(unansweredText("the release may still take effect"), true)},
         {Reply::stayOpen()},
         {R"({"op":"release","key":"x","tool":"mcp"})"}},
        {"release_awake without a daemon",
         call("release_awake", R"({"hold_id":"x"})"),
         {toolText("The Velantrix daemon isn't reachable.", true)},
         {},
         {},
         false},

        // awake_status.
        {"awake_status while paused",
         call("awake_status", "{}"),
         {toolText(
             "Velantrix is paused \u2014 the computer will sleep normally regardless of agents "
             "or holds.",
             false)},
         {Reply::respond(statusAnswer(
             R"({"isBlocking":true,"assertions":[{"key":"codex:a","tool":"codex","pid":1,"processName":"codex","acquiredAt":0,"lastActivityAt":0}],"lidClosed":false,"helperConnected":true,"paused":true})"))},
         {R"({"op":"status"})"}},
        {"awake_status with nothing held",
         call("awake_status", "{}"),
         {toolText("Nothing is keeping the computer awake \u2014 it may sleep as usual.", false)},
         {Reply::respond(statusAnswer(
             R"({"isBlocking":false,"assertions":[],"lidClosed":false,"helperConnected":true})"))},
         {R"({"op":"status"})"}},
        {"awake_status with nothing held while another user's block holds",
         call("awake_status", "{}"),
         {toolText("Nothing of yours is holding the computer awake, but another user's Velantrix "
                   "keeps the computer awake.",
                   false)},
         {Reply::respond(statusAnswer(
             R"({"isBlocking":false,"assertions":[],"lidClosed":false,"helperConnected":true,"anotherUserKeepsAwake":true})"))},
         {R"({"op":"status"})"}},
        {"awake_status while paused and another user's block holds",
         call("awake_status", "{}"),
         {toolText("Velantrix is paused: your agents and holds do not count, but another user's "
                   "Velantrix keeps the computer awake.",
                   false)},
         {Reply::respond(statusAnswer(
             R"({"isBlocking":false,"assertions":[],"lidClosed":false,"helperConnected":true,"paused":true,"anotherUserKeepsAwake":true})"))},
         {R"({"op":"status"})"}},
        {"awake_status that does not decode",
         call("awake_status", "{}"),
         {toolText("Could not read status from the daemon.", true)},
         {Reply::respond(statusAnswer(R"({"isBlocking":false})"))},
         {R"({"op":"status"})"}},
        {"awake_status without a snapshot",
         call("awake_status", "{}"),
         {toolText("Could not read status from the daemon.", true)},
         {Reply::respond(answer(true))},
         {R"({"op":"status"})"}},
        {"awake_status without a daemon",
         call("awake_status", "{}"),
         {toolText("The Velantrix daemon isn't reachable.", true)},
         {},
         {},
         false},

        // The server goes on after failures, and handles a last line without a line break.
        {"bad lines do not end the server",
         "not json\n" + call("awake_status", "{}") + "\n" + R"({"id":9,"method":"ping"})",
         {rpcError(nullptr, -32700, "Parse error"),
          toolText("The Velantrix daemon isn't reachable.", true),
          Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}},
         {},
         {},
         false},
        // A line past the limit is dropped whole, even a request that would parse; the next is
        // answered.
        {"a line past the limit is a parse error",
         R"({"id":7,"method":"ping")" + std::string(MCPServer::maxLineBytes, ' ') + "}\n" +
             R"({"id":9,"method":"ping"})" + "\n",
         {rpcError(nullptr, -32700, "Parse error"),
          Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}},
         {},
         {},
         false},
    };
}

// A minutes figure that is not a positive number of minutes is refused before anything is sent:
// neither a hold that is over at once nor one of the default length is what was asked for.
std::vector<Case> refusedMinutes() {
    // Covers each JSON type that is not a positive number: a quoted "30" shows numeric text is not
    // coerced, and negative zero compares equal to zero.
    const std::vector<std::pair<std::string, std::string>> figures{
        {"negative", "-5"},        {"zero", "0"},
        {"a text", R"("abc")"},    {"a text number", R"("30")"},
        {"true", "true"},          {"false", "false"},
        {"an array", "[30]"},      {"an object", R"({"m":30})"},
        {"negative zero", "-0.0"},
    };
    // Each case keeps the defaults: the daemon runs but nothing is scripted and no request is
    // expected, so the empty request list proves nothing was sent.
    std::vector<Case> cases;
    for (const auto& [name, figure] : figures)
        cases.push_back(
            {"keep_awake with minutes " + name,
             call("keep_awake", R"({"reason":"r","minutes":)" + figure + "}"),
             {toolText(
                 "keep_awake: 'minutes' must be a positive number of minutes; nothing was placed.",
                 true)}});
    return cases;
}

// Parameterized fixture with no state of its own; each case builds its own home and daemon in the
// test body.
class MCPServerTable : public ::testing::TestWithParam<Case> {};

TEST_P(MCPServerTable, AnswersEachLine) {
    const Case& c = GetParam();
    // A fresh home per case, with a fake daemon only when the case asks for one.
    CLITestHome home(c.daemonRunning);
    // Replies are scripted before the program starts, so they are consumed in the order the
    // requests arrive.
    if (home.hasDaemon())
        home.daemon().script(c.replies);

    // The real program, as an agent starts it.
    std::vector<std::string> arguments{"mcp"};
    // Case arguments follow "mcp", as an agent's configuration would pass them to the program.
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The whole input is piped at once and stdin then closes, so the server reads to end of input.
    const ProgramResult result = home.run(arguments, ProgramInput::pipe(c.input));
    // Exit status 0 is expected in every case, parse errors and an unreachable daemon included;
    // stderr is shown on failure.
    EXPECT_EQ(result.exitStatus, 0) << result.err;

    std::vector<Json> responses;
    std::istringstream lines(result.out);
    // Each stdout line must be one JSON document; a line that doesn't parse throws and fails the
    // case.
    for (std::string line; std::getline(lines, line);)
        responses.push_back(Json::parse(line));
    EXPECT_EQ(responses, c.responses);
    // The last answer ends with a newline too, even when the last input line had none.
    EXPECT_TRUE(result.out.empty() || result.out.back() == '\n');

    std::vector<Json> requests;
    // Without a daemon there are no bodies to read, so the comparison is against an empty list,
    // which matches cases that expect none.
    for (const std::string& body :
         home.hasDaemon() ? home.daemon().requestBodies() : std::vector<std::string>{})
        requests.push_back(Json::parse(body));
    std::vector<Json> expected;
    for (const std::string& request : c.requests)
        expected.push_back(Json::parse(request));
    EXPECT_EQ(requests, expected);
}

// gtest parameter names allow only letters, digits and underscores, so each other character
// becomes '_': "keep_awake for 30 minutes" becomes "keep_awake_for_30_minutes".
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char c : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Both instantiations share the one test body; their prefixes keep names from the two lists apart.
INSTANTIATE_TEST_SUITE_P(Cases, MCPServerTable, ::testing::ValuesIn(cases()), caseName);
INSTANTIATE_TEST_SUITE_P(RefusedMinutes, MCPServerTable, ::testing::ValuesIn(refusedMinutes()),
                         caseName);

// Empty input makes run return at once; the ready line with the tool name goes to stderr, so
// stdout carries nothing but JSON-RPC.
TEST(MCPServer, AnnouncesItselfOnStandardError) {
    std::istringstream in("");
    std::ostringstream out, err;
    MCPServer::run({"--tool", "codex"}, CommandIO{in, out, err});
    EXPECT_EQ(err.str(), "[velantrix mcp] velantrix mcp server ready (tool=codex)\n");
    EXPECT_EQ(out.str(), "");
}

TEST(MCPServer, ListsItsThreeToolsInOrder) {
    // handleLine answers one line in-process, taking the tool name as its second argument;
    // dereferencing relies on a request with an id getting an answer.
    const Json answer = *MCPServer::handleLine(R"({"id":2,"method":"tools/list"})", "manual");
    const Json& tools = answer.at("result").at("tools");
    // ASSERT stops the test before indexing past the list when the count is wrong.
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].at("name"), "keep_awake");
    EXPECT_EQ(tools[1].at("name"), "release_awake");
    EXPECT_EQ(tools[2].at("name"), "awake_status");
    for (const Json& tool : tools)
        EXPECT_EQ(tool.at("inputSchema").at("type"), "object");
    // keep_awake requires only reason and release_awake only hold_id, while awake_status has no
    // required key and no properties at all.
    EXPECT_EQ(tools[0].at("inputSchema").at("required"), Json::array({"reason"}));
    EXPECT_EQ(tools[0].at("inputSchema").at("properties").at("pid").at("type"), "integer");
    EXPECT_EQ(tools[1].at("inputSchema").at("required"), Json::array({"hold_id"}));
    EXPECT_FALSE(tools[2].at("inputSchema").contains("required"));
    EXPECT_TRUE(tools[2].at("inputSchema").at("properties").empty());
}

TEST(MCPServer, ToolDescriptionsSpeakOfTheComputer) {
    const Json answer = *MCPServer::handleLine(R"({"id":2,"method":"tools/list"})", "manual");
    const Json& tools = answer.at("result").at("tools");
    // Only prefixes are pinned, so the rest of each description may change; the size check ties
    // the list to exactly these three tools in this order.
    const char* const starts[] = {
        "Keep this computer fully awake for a background task that will outlive the current turn",
        "Release a hold placed by keep_awake, letting the computer sleep normally again once "
        "nothing else is holding it awake.",
        "Report whether the computer is currently being kept awake, and by what",
    };
    ASSERT_EQ(tools.size(), std::size(starts));
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const auto description = tools[i].at("description").get<std::string>();
        EXPECT_TRUE(description.starts_with(starts[i])) << description;
    }
    // The lid-closed promise must appear somewhere in keep_awake's description, not necessarily at
    // its start.
    EXPECT_NE(tools[0]
                  .at("description")
                  .get<std::string>()
                  .find("the computer stays awake also with the lid closed"),
              std::string::npos);
}

// What an agent reads of the tools, the descriptions of their arguments included, speaks of
// this system, not of another platform's.
TEST(MCPServer, ToolTextsHaveNoWordsOfAnotherPlatform) {
    // Gathers the tool description and every property description into one text, so a word in any
    // of them is caught, with that text printed on failure.
    const Json answer = *MCPServer::handleLine(R"({"id":2,"method":"tools/list"})", "manual");
    for (const Json& tool : answer.at("result").at("tools")) {
        std::string texts = tool.at("description").get<std::string>();
        for (const auto& [name, property] : tool.at("inputSchema").at("properties").items())
            texts += "\n" + property.at("description").get<std::string>();
        // Comparing against an empty list makes a failure show the offending words themselves.
        EXPECT_EQ(foreignPlatformWordsIn(texts), std::vector<std::string>{}) << texts;
    }
}

TEST(MCPServer, StatusTextNamesHoldsAndAgentsWithTheirTimeLeft) {
    // Times are seconds on one clock, so expiresAt minus now is the time left.
    const double now = 1000;
    DaemonStatus status;
    status.isBlocking = true;
    status.helperConnected = true;
    Assertion hold;
    hold.key = "hold:0a1b2c3d";
    hold.tool = "manual";
    hold.reason = "migration";
    hold.expiresAt = now + 89;  // 1.48 min
    Assertion agent;
    agent.key = "claude-code:s";
    agent.tool = "claude-code";
    agent.reason = "";
    agent.expiresAt = now - 5;  // past: no time shown
    Assertion sniffed;
    sniffed.key = "sniffed:codex:42";
    sniffed.tool = "codex";
    sniffed.expiresAt = now + 150;  // 2.5 min: halves round away from zero
    status.assertions = {hold, agent, sniffed};
    // The hold gets the [hold] label with its reason after a dash; the others get [agent] with the
    // tool only. Time left rounds to whole minutes: 89 s is 1.48 min, shown as 1; 150 s is 2.5,
    // shown as 3; a past expiry shows no time.
    EXPECT_EQ(MCPServer::statusText(status, now),
              "The computer is being kept awake by 3 item(s):\n"
              "\u2022 [hold] manual \u2014 migration (1 min left)\n"
              "\u2022 [agent] claude-code\n"
              "\u2022 [agent] codex (3 min left)");

    // The helper has not answered yet (an acquire a moment ago, or it does not answer now):
    // nothing says the computer is kept awake yet.
    for (const auto& [connected, confirmed] : {std::pair(true, false), std::pair(false, true)}) {
        // Either a disconnected helper or an unconfirmed block switches the opening to "meant to
        // be"; the first 43 characters cover that opening up to the count.
        status.helperConnected = connected;
        status.sleepBlockConfirmed = confirmed;
        EXPECT_EQ(MCPServer::statusText(status, now).substr(0, 43),
                  "The computer is meant to be kept awake by 3")
            << "connected " << connected << ", confirmed " << confirmed;
    }
    // Both restored, so the warning checks below start from a connected helper with a confirmed
    // block.
    status.helperConnected = true;
    status.sleepBlockConfirmed = true;

    // Wanted, but the helper has not put the block in place: the agent is told, with the
    // daemon's warning.
    const std::string missing =
        std::string(DaemonStatus::sleepBlockNotInPlace) + ", so your computer may sleep.";
    // Only the sleep-block warning is shown, after the list with a WARNING prefix, and the
    // temperature warning is left out; its presence alone keeps the opening at "meant to be"
    // although helper and block are both set.
    status.assertions = {hold};
    status.warnings = {"CPU temperature is unreadable.", missing};
    EXPECT_EQ(MCPServer::statusText(status, now),
              "The computer is meant to be kept awake by 1 item(s):\n"
              "\u2022 [hold] manual \u2014 migration (1 min left)\n"
              "WARNING: " +
                  missing);

    // A display that logind does not let the daemon keep on: the agent that reads the screen
    // is told too.
    const std::string display =
        std::string(DaemonStatus::displayNotKeptOn) + ", so the screen may blank. Cause: no.";
    // The display warning comes first in the daemon's list but is printed after the sleep-block
    // one, so the output order does not follow the list.
    status.warnings = {display, "CPU temperature is unreadable.", missing};
    EXPECT_EQ(MCPServer::statusText(status, now),
              "The computer is meant to be kept awake by 1 item(s):\n"
              "\u2022 [hold] manual \u2014 migration (1 min left)\n"
              "WARNING: " +
                  missing + "\nWARNING: " + display);
}

}  // namespace
}  // namespace velantrix::testing
