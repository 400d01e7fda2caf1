// Runs the real program with a table of arguments and standard inputs against the fake daemon,
// and compares the request it sent, its standard output and error, and its exit status.
#include <gtest/gtest.h>

// The table below leaves trailing fields of a case at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>
#include <regex>

#include "cli/CLIUsage.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/testing/PseudoTerminal.hpp"
#include "shared/model/Base64.hpp"
#include "shared/model/CLIFraming.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/ForeignPlatformWords.hpp"

namespace velantrix::testing {
namespace {

using json::Json;
using Reply = FakeCommandDaemon::Reply;

const std::string usage = std::string(CLIUsage::shortUsage) + "\n";
// The daemon-down text. Rows build their expected output around it, e.g. "release failed (" +
// notRunning + ") — ignored" for a hook release and "hold failed: " + notRunning for hold, so a
// change of wording touches only this line.
const std::string notRunning = "Velantrix daemon is not running.";

// Builds hold's expected standard error for a usage mistake: the problem after a "velantrix hold:
// " prefix, then hold's own usage text, each ending in a newline. For example
// holdUsageError("unknown option '-d'") gives that line followed by CLIUsage::hold and "\n".
std::string holdUsageError(const std::string& problem) {
    return "velantrix hold: " + problem + "\n" + std::string(CLIUsage::hold) + "\n";
}

// The pid of the test process itself, which is alive for as long as the program under test runs.
// The cases use it through "$SELF" wherever they need a live process.
std::string selfPid() {
    return std::to_string(LinuxProcessTable::currentPid());
}

// Replaces every "$SELF" in a case's text with the test's pid, so arguments, home files and
// expected requests can name a live process without knowing its number in advance. With a pid of
// 4242, "{\"pid\": $SELF}" becomes "{\"pid\": 4242}".
std::string substitute(std::string text) {
    // Each search restarts from the front. The loop still ends because a pid is made of digits and
    // cannot bring "$SELF" back. The 5 passed to replace is the length of "$SELF".
    for (std::size_t at = text.find("$SELF"); at != std::string::npos; at = text.find("$SELF"))
        text.replace(at, 5, selfPid());
    return text;
}

// A bare success answer with only ok set. Other helpers add warnings to it, and the trickle row
// frames it with CLIFraming::encode, so the bytes the fake daemon sends would decode to a success
// if they all arrived in time.
CLIResponse okResponse() {
    return answer(true);
}

// A success whose displayApplied is given as is. True and false are what a daemon that knows
// --display answers, while std::nullopt leaves the field out; the "against an old daemon" row
// expects the tool to report that on standard error.
CLIResponse displayAnswer(std::optional<bool> applied) {
    CLIResponse response = answer(true);
    response.displayApplied = applied;
    return response;
}

// Held, while the daemon knows the sleep block is not in place.
CLIResponse withBlockWarning(CLIResponse response) {
    // The text carries control characters. The cases expect the tool to print them written out as
    // \x escapes, never as the raw bytes.
    response.sleepBlockWarning = "The sleep block couldn't be fully applied.\x1b]0;x\x07";
    return response;
}

// A releaseAll answer. A count of std::nullopt leaves releasedCount out, and the "release --all
// without a count" row expects the tool to report that exactly like a count of 0: "Nothing was
// held — released nothing."
CLIResponse releasedAll(std::optional<std::int64_t> count, bool anotherUserKeepsAwake = false) {
    CLIResponse response = answer(true);
    response.releasedCount = count;
    // The flag is set only when true, so a false argument leaves the field absent rather than
    // false. The rows cover only true and absent.
    if (anotherUserKeepsAwake)
        response.anotherUserKeepsAwake = true;
    return response;
}

// Expected values compare exactly, except a text starting with "~", which is a pattern the
// actual text must match as a whole.
::testing::AssertionResult matches(const Json& expected, const Json& actual) {
    // A pattern applies only when both sides are strings. A "~" text compared with a number or an
    // object falls through to the exact comparison at the end and fails.
    if (expected.is_string() && actual.is_string()) {
        const auto text = expected.get<std::string>();
        // An empty expected string has no first character; it skips the pattern branch and is
        // compared exactly.
        if (!text.empty() && text[0] == '~') {
            // regex_match needs the whole actual text to match, not just a part of it, and
            // substr(1) drops the "~". So "~claude-code:bg-[0-9a-f]{8}" accepts
            // "claude-code:bg-0a1b2c3d" but rejects that key with anything after it.
            if (std::regex_match(actual.get<std::string>(), std::regex(text.substr(1))))
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << actual << " does not match " << text;
        }
    }
    // Objects must have the same number of keys, and each expected key must be present and match
    // recursively. An extra key in the actual request therefore fails as surely as a missing one,
    // and key order plays no part.
    if (expected.is_object() && actual.is_object()) {
        if (expected.size() != actual.size())
            return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual;
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (!actual.contains(it.key()))
                return ::testing::AssertionFailure() << "missing " << it.key() << " in " << actual;
            if (auto result = matches(it.value(), actual.at(it.key())); !result)
                return result;
        }
        return ::testing::AssertionSuccess();
    }
    // Everything else, arrays and numbers included, is compared with ==. A "~" text inside an
    // array is therefore not treated as a pattern.
    if (expected == actual)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual;
}

// One row of the table. Rows are written positionally in this field order and may stop early. The
// fields left out keep the defaults below: no replies scripted, no request expected, empty output
// and error, exit status 0, the daemon running and no files in the home.
struct Case {
    // Shown in failures and turned into the test's name by the instantiation below. It must stay
    // distinct from every other row's name even after its punctuation becomes underscores.
    std::string name;
    // The words that follow "velantrix" on the command line. Any "$SELF" in them is replaced
    // before the run.
    std::vector<std::string> arguments;
    // How standard input is given: a pseudo-terminal, nothing, or a pipe carrying bytes. Terminal
    // rows are skipped where no pseudo-terminal can be made.
    ProgramInput input = ProgramInput::none();
    // Handed, in order, to the fake daemon's script before the run. An empty list leaves the
    // script empty.
    std::vector<Reply> replies{};
    // The request the fake daemon must have read, as JSON; absent: no request at all. The pid
    // that the ancestor walk finds depends on where the test runs, so it is compared only when
    // the expected request names one.
    std::optional<std::string> request{};
    // Expected standard output. A leading "~" makes the rest of the text a pattern that the whole
    // output must match.
    std::string out{};
    // Expected standard error, under the same "~" rule as the output.
    std::string err{};
    // Expected exit status. Several hook rows expect 0 where the same missing key at a terminal
    // expects 2, as with "acquire: no key from a hook" against "acquire: blank positional at a
    // terminal".
    int status = 0;
    // False starts no fake daemon, so no socket exists in the home and the program finds the
    // daemon not running. Rows with false expect no request.
    bool daemonRunning = true;
    // Files to write under the temporary home before the run, keyed by path relative to it. Their
    // contents go through substitute, which the hermes pid-file rows need.
    std::map<std::string, std::string> homeFiles{};
};

// Shorthands for the table's input column.
const ProgramInput terminal = ProgramInput::terminal();
const ProgramInput nothing = ProgramInput::none();
// A pipe carrying the given bytes, for the payloads a hook would receive on standard input.
ProgramInput payload(const std::string& bytes) {
    return ProgramInput::pipe(bytes);
}

// Builds the table afresh for the instantiation. helpText gets the newline the tool prints after
// it. statusJSON carries an extra key "x", so the --json row, which expects statusJSON plus a
// newline, shows that the snapshot is passed through as received rather than rebuilt.
std::vector<Case> cases() {
    const std::string helpText = std::string(CLIUsage::helpText) + "\n";
    const std::string statusJSON =
        R"({"isBlocking":false,"assertions":[],"lidClosed":false,"helperConnected":true,"x":[1,2]})";
    // Rows are grouped by command, as the comments inside the list mark. A request left as {}
    // means the fake daemon must have read nothing. For example, "acquire --ttl 0" expects a
    // request without a ttl and a warning on standard error, and leaves exit status 0 to the
    // default.
    return {
        // Entry and dispatch.
        {"no command word", {}, terminal, {}, {}, usage, "", 1},
        {"-V is not a version flag", {"-V"}, terminal, {}, {}, usage, "Unknown command: -V\n", 2},
        {"HELP is case-sensitive", {"HELP"}, terminal, {}, {}, usage, "Unknown command: HELP\n", 2},
        {"Acquire is case-sensitive",
         {"Acquire", "x"},
         terminal,
         {},
         {},
         usage,
         "Unknown command: Acquire\n",
         2},
        {"help ignores further words", {"help", "status"}, terminal, {}, {}, helpText, "", 0},
        {"-h", {"-h"}, nothing, {}, {}, helpText, "", 0},
        {"--version", {"--version"}, terminal, {}, {}, "velantrix 1.11.0\n", "", 0},
        {"-v", {"-v"}, terminal, {}, {}, "velantrix 1.11.0\n", "", 0},

        // acquire: keys.
        {"acquire at a terminal",
         {"acquire", "abc", "--tool", "claude-code"},
         terminal,
         {},
         R"({"op":"acquire","key":"claude-code:abc","tool":"claude-code","processName":"claude-code"})"},
        {"acquire: the payload's session wins",
         {"acquire", "abc", "--tool", "claude-code"},
         payload(R"({"session_id":"xyz"})"),
         {},
         R"({"op":"acquire","key":"claude-code:xyz","tool":"claude-code","processName":"claude-code"})"},
        {"acquire: the agent keeps its end of the pipe open",
         {"acquire", "--tool", "claude-code"},
         ProgramInput::pipe(R"({"session_id":"open"})", true),
         {},
         R"({"op":"acquire","key":"claude-code:open","tool":"claude-code","processName":"claude-code"})"},
        {"acquire: payload without a session falls back to the positional",
         {"acquire", "abc", "--tool", "codex"},
         payload(R"({"session_id":""})"),
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})"},
        {"acquire trims the positional",
         {"acquire", "  abc  ", "--tool", "codex"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})"},
        {"acquire: blank positional at a terminal",
         {"acquire", "   ", "--tool", "codex"},
         terminal,
         {},
         {},
         "",
         "velantrix: acquire: no session key (stdin payload or positional) \u2014 ignored\n",
         2},
        {"acquire: no key from a hook",
         {"acquire", "--tool", "codex"},
         nothing,
         {},
         {},
         "",
         "velantrix: acquire: no session key (stdin payload or positional) \u2014 ignored\n",
         0},
        {"acquire: payload that is not JSON",
         {"acquire", "--tool", "codex"},
         payload("session_id=xyz"),
         {},
         {},
         "",
         "velantrix: acquire: no session key (stdin payload or positional) \u2014 ignored\n",
         0},
        {"acquire: a qualified key stays",
         {"acquire", "claude-code:abc", "--tool", "claude-code"},
         terminal,
         {},
         R"({"op":"acquire","key":"claude-code:abc","tool":"claude-code","processName":"claude-code"})"},
        {"acquire: without a tool",
         {"acquire", "abc"},
         terminal,
         {},
         R"({"op":"acquire","key":"unknown:abc","tool":"unknown","processName":"unknown"})"},
        {"acquire: reason and display",
         {"acquire", "abc", "--tool", "codex", "--reason", "build it", "--display"},
         terminal,
         {Reply::respond(displayAnswer(true))},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex","reason":"build it","display":true})"},

        // The hook commands and the MCP server take words they do not know: agents call them,
        // and they must never fail. A "-h" that is an option's value asks for no help.
        {"acquire with options it does not know",
         {"acquire", "abc", "--tool", "codex", "--verbose", "--colour", "never", "-x", "--reason",
          "-v"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex","reason":"-v"})"},
        {"release with options it does not know",
         {"release", "--frobnicate", "--tool", "codex", "--dry-run"},
         payload(R"({"session_id":"s9"})"),
         {},
         R"({"op":"release","key":"codex:s9","tool":"codex"})"},
        {"mcp with options it does not know",
         {"mcp", "--tool", "codex", "--verbose", "--port=9"},
         nothing,
         {},
         {},
         "",
         "[velantrix mcp] velantrix mcp server ready (tool=codex)\n"},

        // acquire: --ttl and --pid.
        {"acquire --ttl 90",
         {"acquire", "abc", "--tool", "codex", "--ttl", "90"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex","ttl":90})"},
        {"acquire --ttl 0",
         {"acquire", "abc", "--tool", "codex", "--ttl", "0"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: ignoring invalid --ttl '0'\n"},
        {"acquire --ttl -5",
         {"acquire", "abc", "--tool", "codex", "--ttl", "-5"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: ignoring invalid --ttl '-5'\n"},
        {"acquire --ttl abc",
         {"acquire", "abc", "--tool", "codex", "--ttl", "abc"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: ignoring invalid --ttl 'abc'\n"},
        {"acquire --ttl inf",
         {"acquire", "abc", "--tool", "codex", "--ttl", "inf"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: ignoring invalid --ttl 'inf'\n"},
        {"acquire --ttl beyond every double",
         {"acquire", "abc", "--tool", "codex", "--ttl", "1e999"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: ignoring invalid --ttl '1e999'\n"},
        {"acquire --ttl with a leading blank",
         {"acquire", "abc", "--tool", "codex", "--ttl= 5"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: ignoring invalid --ttl ' 5'\n"},
        {"acquire --pid 0",
         {"acquire", "abc", "--tool", "codex", "--pid", "0"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: ignoring invalid --pid '0'\n"},
        {"acquire --pid beyond 32 bits",
         {"acquire", "abc", "--tool", "codex", "--pid", "2147483648"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: ignoring invalid --pid '2147483648'\n"},
        {"acquire --pid of a live process",
         {"acquire", "abc", "--tool", "codex", "--pid", "$SELF"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex","pid":$SELF})"},
        {"acquire --pid of a process that is gone",
         {"acquire", "abc", "--tool", "codex", "--pid", "2147483647"},
         terminal,
         {},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: --pid 2147483647 is not alive \u2014 falling back to process-tree "
         "resolution\n"},

        // acquire: the other modes.
        {"acquire: hermes uses the gateway's pid file",
         {"acquire", "abc", "--tool", "hermes", "--pid", "1"},
         payload(R"({"session_id":"x"})"),
         {},
         R"({"op":"acquire","key":"hermes:gateway","tool":"hermes","processName":"hermes","pid":$SELF})",
         "",
         "",
         0,
         true,
         {{".hermes/gateway.pid", "$SELF\n"}}},
        {"acquire: hermes profile pid file",
         {"acquire", "--tool", "hermes"},
         terminal,
         {},
         R"({"op":"acquire","key":"hermes:gateway","tool":"hermes","processName":"hermes","pid":$SELF})",
         "",
         "",
         0,
         true,
         {{".hermes/profiles/b/gateway.pid", "2147483647"},
          {".hermes/profiles/a/gateway.pid", "{\"pid\": $SELF}"}}},
        {"acquire: hermes without a live gateway",
         {"acquire", "--tool", "hermes"},
         terminal,
         {},
         R"({"op":"acquire","key":"hermes:gateway","tool":"hermes","processName":"hermes"})",
         "",
         "",
         0,
         true,
         {{".hermes/gateway.pid", "2147483647"}}},
        {"acquire --if-background with a background shell",
         {"acquire", "--tool", "claude-code", "--if-background", "--pid", "$SELF"},
         payload(R"({"tool_name":"Bash","tool_input":{"run_in_background":true}})"),
         {},
         R"({"op":"acquire","key":"~claude-code:bg-[0-9a-f]{8}","tool":"claude-code","processName":"claude-code","ttl":86400})"},
        {"acquire --if-background caps at --ttl",
         {"acquire", "--tool", "claude-code", "--if-background", "--ttl", "3600"},
         payload(R"({"tool_name":"Bash","tool_input":{"run_in_background":true}})"),
         {},
         R"({"op":"acquire","key":"~claude-code:bg-[0-9a-f]{8}","tool":"claude-code","processName":"claude-code","ttl":3600})"},
        {"acquire --if-background with a Monitor call",
         {"acquire", "--tool", "claude-code", "--if-background"},
         payload(R"({"tool_name":"Monitor","tool_input":{"timeout_ms":120000}})"),
         {},
         R"({"op":"acquire","key":"~claude-code:bg-[0-9a-f]{8}","tool":"claude-code","processName":"claude-code","ttl":180})"},
        {"acquire --if-background for a foreground call",
         {"acquire", "--tool", "claude-code", "--if-background"},
         payload(R"({"tool_name":"Bash","tool_input":{"command":"ls"}})"),
         {},
         {},
         "",
         "",
         0},
        {"acquire --if-background at a terminal",
         {"acquire", "abc", "--tool", "claude-code", "--if-background"},
         terminal,
         {},
         {},
         "",
         "",
         0},
        {"acquire --subagent",
         {"acquire", "ignored", "--tool", "claude-code", "--subagent"},
         payload(R"({"session_id":"s","agent_id":"a1"})"),
         {},
         R"({"op":"acquire","key":"claude-code:a1","tool":"claude-code","processName":"claude-code"})"},
        {"acquire --subagent without agent_id from a hook",
         {"acquire", "--tool", "claude-code", "--subagent"},
         payload(R"({"session_id":"s"})"),
         {},
         {},
         "",
         "velantrix: acquire --subagent: no agent_id on stdin \u2014 ignored\n",
         0},
        {"acquire --subagent at a terminal",
         {"acquire", "--tool", "claude-code", "--subagent"},
         terminal,
         {},
         {},
         "",
         "velantrix: acquire --subagent: no agent_id on stdin \u2014 ignored\n",
         2},

        // acquire: outcomes.
        {"acquire with the daemon down",
         {"acquire", "abc", "--tool", "claude-code"},
         terminal,
         {},
         {},
         "",
         "velantrix: daemon not running (acquire ignored)\n",
         0,
         false},
        {"acquire refused",
         {"acquire", "abc", "--tool", "claude-code"},
         nothing,
         {Reply::respond(refused("Safety cutout active (thermal) \u2014 acquire refused"))},
         R"({"op":"acquire","key":"claude-code:abc","tool":"claude-code","processName":"claude-code"})",
         "",
         "velantrix: acquire refused: Safety cutout active (thermal) \u2014 acquire refused\n",
         0},
        {"acquire refused with control characters in the daemon's text",
         {"acquire", "abc", "--tool", "claude-code"},
         nothing,
         {Reply::respond(refused("no\x1b[2J\nforged"))},
         R"({"op":"acquire","key":"claude-code:abc","tool":"claude-code","processName":"claude-code"})",
         "",
         "velantrix: acquire refused: no\\x1b[2J\\nforged\n",
         0},
        {"acquire refused without a text",
         {"acquire", "abc", "--tool", "codex"},
         terminal,
         {Reply::respond(answer(false))},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: acquire refused: ?\n",
         0},
        {"acquire: the paused warning is not shown",
         {"acquire", "abc", "--tool", "codex"},
         terminal,
         {Reply::respond(withWarning("Velantrix is paused \u2014 acquire ignored"))},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "",
         0},
        {"acquire: daemon closes without answering",
         {"acquire", "abc", "--tool", "codex"},
         terminal,
         {Reply::closeAfterRead()},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: acquire failed (Socket I/O failed: connection closed by daemon) \u2014 "
         "ignored\n",
         0},
        {"acquire: the daemon answers a byte every 0.5 s",
         {"acquire", "abc", "--tool", "codex"},
         terminal,
         {Reply::trickle(CLIFraming::encode(okResponse()), 0.5)},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "velantrix: " + unansweredText("the acquire may still take effect") + "\n",
         0},
        {"acquire: answer that is not a response",
         {"acquire", "abc", "--tool", "codex"},
         terminal,
         {Reply::raw(std::string("\0\0\0\x02{}", 6))},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex"})",
         "",
         "~velantrix: acquire failed \\(Bad response from daemon: .+\\) \u2014 ignored\n",
         0},
        {"acquire --display against an old daemon",
         {"acquire", "abc", "--tool", "codex", "--display"},
         terminal,
         {Reply::respond(displayAnswer(std::nullopt))},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex","display":true})",
         "",
         "velantrix: the running daemon predates --display \u2014 the display is NOT being kept "
         "awake. Update Velantrix and retry.\n",
         0},
        {"acquire held while the sleep block is not in place",
         {"acquire", "--tool", "codex"},
         payload(R"({"session_id":"s1"})"),
         {Reply::respond(withBlockWarning(okResponse()))},
         R"({"op":"acquire","key":"codex:s1","tool":"codex","processName":"codex"})",
         "",
         "velantrix: The sleep block couldn't be fully applied.\\x1b]0;x\\x07\n",
         0},
        {"acquire --display while logind refuses the display lock",
         {"acquire", "--tool", "codex", "--display"},
         payload(R"({"session_id":"s1"})"),
         {Reply::respond(withDisplayWarning(okResponse()))},
         R"({"op":"acquire","key":"codex:s1","tool":"codex","processName":"codex","display":true})",
         "",
         "velantrix: The display is not kept on. Cause: refused\\x1b]0;x\\x07.\n",
         0},
        {"acquire --display refused by the daemon's wish",
         {"acquire", "abc", "--tool", "codex", "--display"},
         terminal,
         {Reply::respond(displayAnswer(false))},
         R"({"op":"acquire","key":"codex:abc","tool":"codex","processName":"codex","display":true})",
         "",
         "",
         0},

        // release.
        {"release from a hook: nothing matched",
         {"release", "--tool", "claude-code"},
         payload(R"({"session_id":"xyz"})"),
         {Reply::respond(
             withWarning("no assertion for key 'claude-code:xyz' \u2014 released nothing"))},
         R"({"op":"release","key":"claude-code:xyz","tool":"claude-code"})",
         "",
         "velantrix: no assertion for key 'claude-code:xyz' \u2014 released nothing\n",
         0},
        {"release at a terminal: nothing matched",
         {"release", "xyz", "--tool", "claude-code"},
         terminal,
         {Reply::respond(withWarning("no match"))},
         R"({"op":"release","key":"claude-code:xyz","tool":"claude-code"})",
         "",
         "velantrix: no match\n",
         1},
        {"release without --tool from a pipe: nothing matched",
         {"release", "xyz"},
         nothing,
         {Reply::respond(withWarning("no match"))},
         R"({"op":"release","key":"unknown:xyz","tool":"unknown"})",
         "",
         "velantrix: no match\n",
         1},
        {"release of a held key",
         {"release", "xyz", "--tool", "codex"},
         nothing,
         {},
         R"({"op":"release","key":"codex:xyz","tool":"codex"})",
         "",
         "",
         0},
        {"release of a hold key",
         {"release", "hold:0a1b2c3d"},
         terminal,
         {},
         R"({"op":"release","key":"hold:0a1b2c3d","tool":"unknown"})"},
        {"release of a sniffed key with another tool",
         {"release", "sniffed:codex:4242", "--tool", "claude-code"},
         terminal,
         {},
         R"({"op":"release","key":"sniffed:codex:4242","tool":"claude-code"})"},
        {"release of a qualified key without a tool",
         {"release", "codex:abc"},
         terminal,
         {},
         R"({"op":"release","key":"codex:abc","tool":"unknown"})"},
        {"release hermes",
         {"release", "abc", "--tool", "hermes"},
         terminal,
         {},
         R"({"op":"release","key":"hermes:gateway","tool":"hermes"})"},
        {"release --subagent",
         {"release", "--tool", "codex", "--subagent"},
         payload(R"({"agent_id":"a7"})"),
         {},
         R"({"op":"release","key":"codex:a7","tool":"codex"})"},
        {"release --subagent without agent_id",
         {"release", "--tool", "codex", "--subagent"},
         nothing,
         {},
         {},
         "",
         "velantrix: release --subagent: no agent_id on stdin \u2014 ignored\n",
         0},
        {"release without a key at a terminal",
         {"release"},
         terminal,
         {},
         {},
         "",
         "velantrix: release: no session key (stdin payload or positional) \u2014 ignored\n",
         2},
        {"release with the daemon down",
         {"release", "abc", "--tool", "codex"},
         terminal,
         {},
         {},
         "",
         "velantrix: release failed (" + notRunning + ") \u2014 ignored\n",
         0,
         false},
        {"release --all with the daemon down",
         {"release", "--all"},
         terminal,
         {},
         {},
         "",
         "velantrix: release --all failed (" + notRunning + ")\n",
         1,
         false},
        {"release --all unanswered",
         {"release", "--all"},
         terminal,
         {Reply::stayOpen()},
         R"({"op":"releaseAll"})",
         "",
         "velantrix: " + unansweredText("everything may still be released") + "\n",
         1},
        {"release --all with nothing held",
         {"release", "--all"},
         terminal,
         {Reply::respond(releasedAll(0))},
         R"({"op":"releaseAll"})",
         "Nothing was held \u2014 released nothing.\n"},
        {"release --all of one",
         {"release", "--all"},
         terminal,
         {Reply::respond(releasedAll(1))},
         R"({"op":"releaseAll"})",
         "Released 1 assertion \u2014 your computer can sleep.\n"},
        {"release --all of three",
         {"release", "abc", "--all", "--tool", "codex"},
         nothing,
         {Reply::respond(releasedAll(3))},
         R"({"op":"releaseAll"})",
         "Released 3 assertions \u2014 your computer can sleep.\n"},
        {"release --all of one while another user's block holds",
         {"release", "--all"},
         terminal,
         {Reply::respond(releasedAll(1, true))},
         R"({"op":"releaseAll"})",
         "Released 1 assertion \u2014 another user's Velantrix keeps the computer awake.\n"},
        {"release --all of nothing while another user's block holds",
         {"release", "--all"},
         terminal,
         {Reply::respond(releasedAll(0, true))},
         R"({"op":"releaseAll"})",
         "Nothing was held \u2014 released nothing; another user's Velantrix keeps the computer "
         "awake.\n"},
        {"release --all without a count",
         {"release", "--all"},
         terminal,
         {Reply::respond(releasedAll(std::nullopt))},
         R"({"op":"releaseAll"})",
         "Nothing was held \u2014 released nothing.\n"},
        {"release --all abc is no --all",
         {"release", "--all", "abc"},
         terminal,
         {},
         {},
         "",
         "velantrix: release: no session key (stdin payload or positional) \u2014 ignored\n",
         2},

        // hold.
        {"hold for 30 minutes",
         {"hold", "--reason", "migration", "--for", "30m"},
         terminal,
         {Reply::respond(placedHold("hold:0a1b2c3d", 1800))},
         R"({"op":"hold","reason":"migration","ttl":1800})",
         "hold:0a1b2c3d\n",
         "Keeping your computer awake for up to 30m \u00b7 release with: velantrix release "
         "hold:0a1b2c3d\n"},
        // A help word joined to its option is that option's value, not a request for help.
        {"hold with a reason that is a help word",
         {"hold", "--reason=-h", "--for=30m"},
         terminal,
         {Reply::respond(placedHold("hold:0a1b2c3e", 1800))},
         R"({"op":"hold","reason":"-h","ttl":1800})",
         "hold:0a1b2c3e\n",
         "Keeping your computer awake for up to 30m \u00b7 release with: velantrix release "
         "hold:0a1b2c3e\n"},
        {"hold until a process exits",
         {"hold", "--pid", "4242", "--tool", "codex"},
         terminal,
         {Reply::respond(placedHold("hold:00000001", 7200))},
         R"({"op":"hold","pid":4242,"tool":"codex","processName":"codex"})",
         "hold:00000001\n",
         "Keeping your computer awake until process 4242 exits for up to 2h \u00b7 release with: "
         "velantrix release hold:00000001\n"},
        {"hold without any duration",
         {"hold"},
         nothing,
         {Reply::respond(placedHold("hold:00000002", std::nullopt))},
         R"({"op":"hold"})",
         "hold:00000002\n",
         "Keeping your computer awake for up to 1h \u00b7 release with: velantrix release "
         "hold:00000002\n"},
        {"hold with the requested duration",
         {"hold", "--ttl", "90"},
         nothing,
         {Reply::respond(placedHold("hold:00000003", std::nullopt))},
         R"({"op":"hold","ttl":90})",
         "hold:00000003\n",
         "Keeping your computer awake for up to 1m30s \u00b7 release with: velantrix release "
         "hold:00000003\n"},
        {"hold --for wins over --ttl",
         {"hold", "--for", "1h30m", "--ttl", "5"},
         terminal,
         {Reply::respond(placedHold("hold:00000004", 5400))},
         R"({"op":"hold","ttl":5400})",
         "hold:00000004\n",
         "Keeping your computer awake for up to 1h30m \u00b7 release with: velantrix release "
         "hold:00000004\n"},
        {"hold --ttl abc",
         {"hold", "--ttl", "abc"},
         terminal,
         {Reply::respond(placedHold("hold:00000005", 3600))},
         R"({"op":"hold"})",
         "hold:00000005\n",
         "Keeping your computer awake for up to 1h \u00b7 release with: velantrix release "
         "hold:00000005\n"},
        {"hold --ttl inf asks for the longest hold",
         {"hold", "--ttl", "inf"},
         terminal,
         {Reply::respond(placedHold("hold:00000006", 28800))},
         R"({"op":"hold","ttl":1.7976931348623157e308})",
         "hold:00000006\n",
         "Keeping your computer awake for up to 8h \u00b7 release with: velantrix release "
         "hold:00000006\n"},
        {"hold --ttl huge against an old daemon",
         {"hold", "--ttl", "1e300"},
         terminal,
         {Reply::respond(placedHold("hold:00000007", std::nullopt))},
         R"({"op":"hold","ttl":1e300})",
         "hold:00000007\n",
         "Keeping your computer awake for up to 2562047788015215h30m \u00b7 release with: "
         "velantrix "
         "release hold:00000007\n"},
        {"hold --ttl nan is no duration",
         {"hold", "--ttl", "nan"},
         terminal,
         {Reply::respond(placedHold("hold:00000008", 3600))},
         R"({"op":"hold"})",
         "hold:00000008\n",
         "Keeping your computer awake for up to 1h \u00b7 release with: velantrix release "
         "hold:00000008\n"},
        // hold's usage errors place nothing.
        {"hold --for without its value",
         {"hold", "--for"},
         terminal,
         {},
         {},
         "",
         holdUsageError("option '--for' needs a value"),
         2},
        {"hold --reason without its value",
         {"hold", "--for", "30m", "--reason"},
         terminal,
         {},
         {},
         "",
         holdUsageError("option '--reason' needs a value"),
         2},
        {"hold --reason followed by an option",
         {"hold", "--reason", "--display"},
         terminal,
         {},
         {},
         "",
         holdUsageError("option '--reason' needs a value"),
         2},
        {"hold with an option it does not know",
         {"hold", "--bogus", "--for", "30m"},
         terminal,
         {},
         {},
         "",
         holdUsageError("unknown option '--bogus'"),
         2},
        {"hold with a single-dash option",
         {"hold", "-d"},
         terminal,
         {},
         {},
         "",
         holdUsageError("unknown option '-d'"),
         2},
        {"hold with a word after its options",
         {"hold", "--for", "30m", "extra-word"},
         terminal,
         {},
         {},
         "",
         holdUsageError("unexpected argument 'extra-word'"),
         2},
        {"hold --display with a value",
         {"hold", "--display=yes"},
         terminal,
         {},
         {},
         "",
         holdUsageError("option '--display' takes no value"),
         2},
        // What the manual snippet writes, and the values joined to their options.
        {"hold as the manual snippet writes it",
         {"hold", "--for", "2h", "--pid", "4242", "--reason", "my-agent session"},
         terminal,
         {Reply::respond(placedHold("hold:0000000b", 7200))},
         R"({"op":"hold","pid":4242,"reason":"my-agent session","ttl":7200})",
         "hold:0000000b\n",
         "Keeping your computer awake until process 4242 exits for up to 2h \u00b7 release with: "
         "velantrix release hold:0000000b\n"},
        {"hold with every option",
         {"hold", "--reason=r", "--tool=codex", "--ttl=90", "--pid=4242", "--display"},
         terminal,
         {Reply::respond(placedHold("hold:0000000c", 90, true))},
         R"({"op":"hold","pid":4242,"reason":"r","tool":"codex","processName":"codex","ttl":90,"display":true})",
         "hold:0000000c\n",
         "Keeping your computer awake until process 4242 exits for up to 1m30s \u00b7 release "
         "with: velantrix release hold:0000000c\n"},
        {"hold --for 1x",
         {"hold", "--for", "1x"},
         terminal,
         {},
         {},
         "",
         "hold: could not understand duration '1x' (try 30m, 2h, 1h30m)\n",
         2},
        {"hold --for too long to be a number",
         {"hold", "--for", std::string(400, '9') + "h"},
         terminal,
         {},
         {},
         "",
         "hold: could not understand duration '" + std::string(400, '9') +
             "h' (try 30m, 2h, 1h30m)\n",
         2},
        {"hold --pid -3",
         {"hold", "--pid", "-3"},
         terminal,
         {},
         {},
         "",
         "hold: --pid must be a positive process id\n",
         2},
        {"hold --pid x",
         {"hold", "--pid", "x"},
         terminal,
         {},
         {},
         "",
         "hold: --pid must be a positive process id\n",
         2},
        {"hold with the daemon down",
         {"hold"},
         terminal,
         {},
         {},
         "",
         "hold failed: " + notRunning + "\n",
         1,
         false},
        {"hold unanswered",
         {"hold"},
         terminal,
         {Reply::stayOpen()},
         R"({"op":"hold"})",
         "",
         "hold: " + unansweredText("the hold may still be placed") + "\n",
         1},
        {"hold turned off",
         {"hold"},
         terminal,
         {Reply::respond(refused("Agent holds are turned off in Velantrix settings."))},
         R"({"op":"hold"})",
         "",
         "hold failed: Agent holds are turned off in Velantrix settings.\n",
         1},
        {"hold answered without a key",
         {"hold"},
         terminal,
         {Reply::respond(okResponse())},
         R"({"op":"hold"})",
         "",
         "hold failed: unknown error\n",
         1},
        {"hold placed while the sleep block is not in place",
         {"hold", "--for", "1m"},
         terminal,
         {Reply::respond(withBlockWarning(placedHold("hold:0000000a", 60)))},
         R"({"op":"hold","ttl":60.0})",
         "hold:0000000a\n",
         "Keeping your computer awake for up to 1m \u00b7 release with: velantrix release "
         "hold:0000000a\n"
         "hold: The sleep block couldn't be fully applied.\\x1b]0;x\\x07\n"},
        {"hold --display while logind refuses the display lock",
         {"hold", "--display", "--for", "1m"},
         terminal,
         {Reply::respond(withDisplayWarning(placedHold("hold:0000000b", 60)))},
         R"({"op":"hold","ttl":60.0,"display":true})",
         "hold:0000000b\n",
         "Keeping your computer awake for up to 1m \u00b7 release with: velantrix release "
         "hold:0000000b\n"
         "hold: The display is not kept on. Cause: refused\\x1b]0;x\\x07.\n"},
        {"hold --display against an old daemon",
         {"hold", "--display"},
         terminal,
         {Reply::respond(placedHold("hold:00000009", 60))},
         R"({"op":"hold","display":true})",
         "hold:00000009\n",
         "hold: the running daemon predates --display \u2014 the system stays awake but the "
         "display is NOT held. Update Velantrix.\n"
         "Keeping your computer awake for up to 1m \u00b7 release with: velantrix release "
         "hold:00000009\n"},

        // status and daemon-status.
        {"status with the daemon down",
         {"status"},
         terminal,
         {},
         {},
         notRunning + "\n",
         "",
         1,
         false},
        {"status --json with the daemon down",
         {"status", "--json"},
         terminal,
         {},
         {},
         "{\"daemonRunning\":false}\n",
         "",
         1,
         false},
        {"status --json passes the snapshot through",
         {"status", "--json"},
         terminal,
         {Reply::respond(statusAnswer(statusJSON))},
         R"({"op":"status"})",
         statusJSON + "\n"},
        {"status --json without a snapshot",
         {"status", "--json"},
         terminal,
         {Reply::respond(statusAnswer(std::nullopt))},
         R"({"op":"status"})",
         "{\"daemonRunning\":true,\"statusUnavailable\":true}\n"},
        {"status --json with a snapshot that is not UTF-8",
         {"status", "--json"},
         terminal,
         {Reply::respond(statusAnswer("{\"a\":\"\xff\"}"))},
         R"({"op":"status"})",
         "{\"daemonRunning\":true,\"statusUnavailable\":true}\n"},
        {"status without a snapshot",
         {"status"},
         terminal,
         {Reply::respond(statusAnswer(std::nullopt))},
         R"({"op":"status"})",
         "Daemon responded but status could not be decoded.\n"},
        {"status with a snapshot that does not decode",
         {"status"},
         terminal,
         {Reply::respond(statusAnswer(R"({"isBlocking":false})"))},
         R"({"op":"status"})",
         "Daemon responded but status could not be decoded.\n"},
        {"status of an idle daemon",
         {"status"},
         terminal,
         {Reply::respond(statusAnswer(statusJSON))},
         R"({"op":"status"})",
         "Velantrix \u2014 idle\n  Assertions: 0\n  Lid: open\n  Helper: connected\n"},
        {"status when the daemon hangs up",
         {"status"},
         terminal,
         {Reply::closeAfterRead()},
         R"({"op":"status"})",
         "",
         "Error: Socket I/O failed: connection closed by daemon\n",
         1},
        {"daemon-status running",
         {"daemon-status"},
         terminal,
         {},
         R"({"op":"ping"})",
         "daemon: running\n"},
        {"daemon-status not-ok",
         {"daemon-status"},
         terminal,
         {Reply::respond(refused("busy"))},
         R"({"op":"ping"})",
         "daemon: running (reported not-ok: busy)\n"},
        {"daemon-status not-ok without a text",
         {"daemon-status"},
         terminal,
         {Reply::respond(answer(false))},
         R"({"op":"ping"})",
         "daemon: running (reported not-ok: unknown)\n"},
        {"daemon-status with the daemon down",
         {"daemon-status"},
         terminal,
         {},
         {},
         "daemon: not running (run `systemctl --user start velantrix-daemon.service` to start "
         "it)\n",
         "",
         0,
         false},
        {"daemon-status when the daemon hangs up",
         {"daemon-status"},
         terminal,
         {Reply::closeAfterRead()},
         R"({"op":"ping"})",
         "daemon: unreachable (Socket I/O failed: connection closed by daemon)\n"},
        {"daemon-status when the daemon does not answer",
         {"daemon-status"},
         terminal,
         {Reply::stayOpen()},
         R"({"op":"ping"})",
         "daemon: unreachable (Socket I/O failed: timed out after 2 s waiting for the daemon's "
         "answer)\n"},
        {"daemon-status when the daemon closes at once",
         {"daemon-status"},
         terminal,
         {Reply::closeAtOnce()},
         {},
         "~daemon: unreachable \\(Socket I/O failed: (connection closed by daemon|write failed: "
         ".*|read failed: .*)\\)\n"},
    };
}

::testing::AssertionResult textMatches(const std::string& expected, const std::string& actual) {
    // The same "~" rule as in matches, applied to whole output texts. Because the pattern is the
    // rest of the text, literal parentheses in the expected messages are written as \\( and \\) in
    // the table.
    if (!expected.empty() && expected[0] == '~') {
        if (std::regex_match(actual, std::regex(expected.substr(1))))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "'" << actual << "' does not match " << expected;
    }
    // Otherwise the comparison is exact, down to every trailing newline.
    if (expected == actual)
        return ::testing::AssertionSuccess();
    // The failure quotes both texts, so trailing blanks and newlines can be seen.
    return ::testing::AssertionFailure() << "expected '" << expected << "', got '" << actual << "'";
}

// Each Case becomes a test of its own through TestWithParam.
class CommandLineTable : public ::testing::TestWithParam<Case> {};

// Runs one row. It prepares the home, scripts the daemon and runs the real binary. It then checks
// the status and outputs, and finally the single request the daemon read.
TEST_P(CommandLineTable, RequestOutputAndStatus) {
    const Case& c = GetParam();
    // Only terminal rows need a pseudo-terminal. whyNoPseudoTerminal gives the reason one cannot
    // be made, and the row is then skipped rather than failed.
    if (c.input.kind == ProgramInput::Kind::terminal) {
        if (const auto why = whyNoPseudoTerminal())
            GTEST_SKIP() << *why;
    }
    // The home sets HOME and XDG_DATA_HOME for this process and for its runs. It creates the fake
    // daemon, and so the socket, only when the row says the daemon runs.
    CLITestHome home(c.daemonRunning);
    // The files are written before the run so that the program finds them, e.g.
    // ".hermes/profiles/a/gateway.pid" holding a live pid.
    for (const auto& [relative, content] : c.homeFiles) {
        const auto full = std::filesystem::path(home.homePath()) / relative;
        // Nested relative paths need their folders made first.
        std::filesystem::create_directories(full.parent_path());
        // The temporary stream is closed at the end of this statement, so the contents are on disk
        // before the program starts.
        std::ofstream(full) << substitute(content);
    }
    // daemon() dereferences the daemon pointer, which is null when the row runs without a daemon.
    // The script is therefore set only when there is a daemon.
    if (home.hasDaemon())
        home.daemon().script(c.replies);

    // The same "$SELF" replacement as for home files, applied word by word.
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments)
        arguments.push_back(substitute(argument));
    // run puts "velantrix" first as argv[0] and passes the home's environment. In that environment
    // PI_CODING_AGENT and AI_AGENT are unset.
    const ProgramResult result = home.run(arguments, c.input);

    // A signal would mean the tool died instead of exiting, whatever status the row expects.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, c.status);
    // Output and error are checked as whole texts, so an extra line anywhere fails the row.
    EXPECT_TRUE(textMatches(c.out, result.out));
    EXPECT_TRUE(textMatches(c.err, result.err));

    // With no daemon there is no socket and so no request to read, and the list is empty.
    const std::vector<std::string> bodies =
        home.hasDaemon() ? home.daemon().requestBodies() : std::vector<std::string>{};
    // A row without an expected request must have sent nothing at all.
    if (!c.request) {
        // The streamed bodies.front() is evaluated only when the expectation fails, that is, only
        // when a body exists.
        EXPECT_TRUE(bodies.empty()) << bodies.front();
        return;
    }
    // ASSERT ends the test when the count is not exactly one, so front() below always has a body
    // to read.
    ASSERT_EQ(bodies.size(), 1u);
    // $SELF is replaced before parsing, so "pid":$SELF becomes a number in the expected JSON.
    const Json expected = Json::parse(substitute(*c.request));
    Json actual = Json::parse(bodies.front());
    // For example, "acquire --pid 0" expects no pid, so any pid the ancestor walk found is dropped
    // before comparing. "acquire --pid of a live process" keeps its pid and compares it with the
    // test's own.
    if (!expected.contains("pid"))
        actual.erase("pid");
    // The raw body is streamed on failure, so the exact bytes that were sent can be seen.
    EXPECT_TRUE(matches(expected, actual)) << bodies.front();
}

// gtest needs each instance name to be unique and made only of letters, digits and underscores.
// Every other character therefore becomes an underscore: "acquire --ttl 0" gives
// "acquire___ttl_0".
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             std::string name;
                             // The cast keeps bytes above 0x7F from reaching isalnum as negative
                             // values, which it does not accept.
                             for (char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// Pins the exact sizes of both texts. Any edit to the usage or help text fails here until these
// figures are changed with it.
TEST(CommandLineTexts, UsageAndHelpHaveTheirSizes) {
    EXPECT_EQ(CLIUsage::shortUsage.size(), 143u);
    EXPECT_EQ(CLIUsage::helpText.size(), 1578u);
    // Counting starts at 1 because the last line has no newline after it, so 31 lines means 30
    // newline characters.
    std::size_t lines = 1;
    for (char c : CLIUsage::helpText)
        lines += c == '\n';
    EXPECT_EQ(lines, 31u);
    // The help text itself ends without a newline. The table's cases add the one the tool prints
    // after it.
    EXPECT_NE(CLIUsage::helpText.back(), '\n');
}

TEST(CommandLineTexts, HelpSpeaksOfTheComputer) {
    // Copied into a std::string so that both checks below search the same text.
    const std::string help(CLIUsage::helpText);
    // The help must open with exactly this first line, newline included.
    EXPECT_TRUE(help.starts_with(
        "velantrix \u2014 keep your computer awake only while AI agents are working\n"));
    // find gives npos when the sentence is absent. This checks that the sentence is there in full,
    // with the newline where its line breaks.
    EXPECT_NE(
        help.find("\n  `hold` keeps the computer awake past the end of your turn \u2014 for a "
                  "background job you\n"),
        std::string::npos);
}

// Every help text a person reads speaks of this system, not of another platform's.
TEST(CommandLineTexts, HelpHasNoWordsOfAnotherPlatform) {
    // Walks each usage and help text listed here. foreignPlatformWordsIn returns the words it
    // finds, and comparing against an empty list puts any word found into the failure message,
    // along with the text.
    for (const std::string_view text :
         {CLIUsage::shortUsage, CLIUsage::helpText, CLIUsage::acquire, CLIUsage::hold,
          CLIUsage::release, CLIUsage::status, CLIUsage::installHooks, CLIUsage::uninstallHooks,
          CLIUsage::daemonStatus, CLIUsage::mcp})
        EXPECT_EQ(foreignPlatformWordsIn(std::string(text)), std::vector<std::string>{}) << text;
}

// The shell closes its standard output, runs the tool with "help", then prints the tool's status
// on standard error. If "status=" appears, the shell went on after the tool; a signal of 0 shows
// the shell itself was not killed.
TEST(CommandLineOutput, AClosedStandardOutputNeverKillsTheTool) {
    // Gives the run the temporary home's environment, even though help needs no daemon.
    CLITestHome home;
    // The pipe's reader is gone before the tool writes its help.
    ProgramInput input = ProgramInput::none();
    // In sh -c, the first word after the script becomes $0, so "$0" in the script is the velantrix
    // binary.
    const ProgramResult result = runProgram(
        "/bin/sh", {"sh", "-c", "exec 1>&-; \"$0\" help; echo status=$? >&2", velantrixBinary()},
        input, home.environment());
    // This checks the shell's own fate; the tool's status is read from the error text below.
    EXPECT_EQ(result.signal, 0);
    // Any status is accepted here; all that matters is that the shell reached the echo after the
    // tool.
    EXPECT_NE(result.err.find("status="), std::string::npos) << result.err;
}

// Unlike a closed descriptor, a pipe whose reader is gone makes a write fail with EPIPE and, by
// default, raises SIGPIPE. The tool must still come through with status 0.
TEST(CommandLineOutput, AWriteToAClosedPipeNeverKillsTheTool) {
    CLITestHome home;
    // The pipe's only reader closes its end and only then, through the FIFO, lets the tool
    // start: the help goes into a pipe without a reader.
    const std::string fifo = home.dir().str() + "/go";
    // If mkfifo fails, the script exits with 9. The left side blocks reading the FIFO. The right
    // side closes its standard input, the pipe's only read end, and only then writes "go". The
    // tool therefore writes its help after no reader remains. Opening the FIFO blocks each side
    // until the other side opens it too.
    const ProgramResult result =
        runProgram("/bin/sh",
                   {"sh", "-c",
                    "mkfifo \"$1\" || exit 9\n"
                    "{ read go < \"$1\"; \"$0\" help; echo status=$? >&2; } | "
                    "{ exec 0<&-; echo go > \"$1\"; }",
                    velantrixBinary(), fifo},
                   ProgramInput::none(), home.environment());
    // The shell was not killed by a signal.
    EXPECT_EQ(result.signal, 0);
    // sh -c exits with the status of the pipeline's last command, the right side. So 0 here says
    // that mkfifo worked (else the status would be 9) and that "go" was written. The tool's own
    // status is in the error text.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // "status=0" means the tool exited normally with 0. Had SIGPIPE killed it, the shell would
    // report 128 plus the signal number instead.
    EXPECT_NE(result.err.find("status=0"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace velantrix::testing
