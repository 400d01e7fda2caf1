/*
 * Checks the agent catalogue that AgentKind exposes: the fixed order of allCases, each kind's raw
 * value, display name and process names, and the lookups built from them. Further tables show how
 * a running process is matched to a kind: first by exact process name, then by a "claude" path
 * component. They also cover the environment and argument checks for the pi kind and the
 * command-line signatures of the one gateway kind. Raw values double as the JSON form, so decoding
 * accepts only exact, case-sensitive text.
 */
#include "shared/model/AgentKind.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velantrix {
namespace {

// Each row is one kind in catalogue order; the loop compares position i of allCases with row i, so
// reordering either the rows or the catalogue fails the test.
TEST(AgentKind, CatalogueListsNineAgentsInOrderWithTheirNames) {
    struct Row {
        AgentKind kind;
        const char* raw;
        const char* display;
        std::vector<std::string> processes;
    };
    const Row rows[] = {
        {AgentKind::claudeCode, "claude-code", "Claude Code", {"claude"}},
        {AgentKind::codex,
         "codex",
         "Codex",
         {"codex", "codex-aarch64-apple-darwin", "codex-x86_64-apple-darwin"}},
        {AgentKind::cursor, "cursor", "Cursor", {"cursor", "Cursor"}},
        {AgentKind::geminiCLI, "gemini-cli", "Gemini CLI", {"gemini"}},
        {AgentKind::aider, "aider", "Aider", {"aider"}},
        {AgentKind::hermes, "hermes", "Hermes", {"hermes"}},
        {AgentKind::openCode, "opencode", "OpenCode", {"opencode", "opencode.exe"}},
        {AgentKind::cline, "cline", "Cline", {"cline"}},
        {AgentKind::pi, "pi", "Pi", {"pi"}},
    };
    // ASSERT rather than EXPECT: if the counts differ, indexing allCases()[i] below could run past
    // its end.
    ASSERT_EQ(AgentKind::allCases().size(), std::size(rows));
    // Collects every process name across rows; insert returning false means an earlier kind
    // already claimed the name, which would make processNameIndex ambiguous.
    std::set<std::string> every;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(AgentKind::allCases()[i], row.kind) << row.raw;
        EXPECT_EQ(row.kind.rawValue(), row.raw);
        EXPECT_EQ(row.kind.displayName(), row.display);
        EXPECT_EQ(row.kind.processNames(), row.processes) << row.raw;
        EXPECT_EQ(AgentKind::fromRawValue(row.raw), row.kind);
        for (const auto& name : row.processes) {
            EXPECT_TRUE(every.insert(name).second) << name << " belongs to two agents";
            // at throws when the name is missing, so this also proves each listed name is in the
            // index.
            EXPECT_EQ(AgentKind::processNameIndex().at(name), row.kind) << name;
        }
    }
    // The union must equal allProcessNames exactly, so the catalogue holds no process names
    // outside the rows; 13 is the row sizes 1+3+2+1+1+1+2+1+1.
    EXPECT_EQ(AgentKind::allProcessNames(), every);
    EXPECT_EQ(AgentKind::allProcessNames().size(), 13u);
    // Only one name acts as a path marker; identify falls back to this set when the process name
    // alone does not match.
    EXPECT_EQ(AgentKind::pathMarkerNames(), std::set<std::string>{"claude"});
}

// Matching is on whole strings and case-sensitive: a capitalised raw value or a process name does
// not match, and the empty string gives nullopt.
TEST(AgentKind, RawValuesAreCaseSensitiveAndExact) {
    EXPECT_EQ(AgentKind::fromRawValue("Claude-Code"), std::nullopt);
    EXPECT_EQ(AgentKind::fromRawValue("claude"), std::nullopt);
    EXPECT_EQ(AgentKind::fromRawValue(""), std::nullopt);
    EXPECT_EQ(AgentKind::fromRawValue("gemini-cli"), AgentKind::geminiCLI);
}

// toJSON writes the raw value as a JSON string; decoding throws DecodingError both for text that
// is not an exact raw value and for a value that is not a string.
TEST(AgentKind, JsonFormIsTheRawValueAndUnknownTextFails) {
    EXPECT_EQ(toJSON(AgentKind::openCode), json::Json("opencode"));
    EXPECT_EQ(agentKindFromJSON(json::Json("claude-code"), "tool"), AgentKind::claudeCode);
    EXPECT_THROW(agentKindFromJSON(json::Json("Codex"), "tool"), json::DecodingError);
    EXPECT_THROW(agentKindFromJSON(json::Json(3), "tool"), json::DecodingError);
}

// identify checks the process name against the index first, case-sensitively ("CURSOR" fails), and
// only then looks for a path component equal to "claude". A "claude-code" folder does not count, a
// bare "claude" path does, and an empty path leaves only the name check.
TEST(AgentKind, IdentifiesByProcessNameThenByClaudePathComponent) {
    struct Case {
        const char* processName;
        const char* path;
        std::optional<AgentKind> expected;
    };
    const Case cases[] = {
        {"codex-x86_64-apple-darwin", "/opt/codex/bin/codex-x86_64-apple-darwin", AgentKind::codex},
        {"Cursor", "/Applications/Cursor", AgentKind::cursor},
        {"CURSOR", "/usr/bin/CURSOR", std::nullopt},
        // Named after its version, installed below a "claude" folder in the home folder.
        {"2.1.4", "/home/ana/.local/share/claude/versions/2.1.4", AgentKind::claudeCode},
        {"2.1.4", "/home/ana/.local/share/claude-code/versions/2.1.4", std::nullopt},
        {"node", "claude", AgentKind::claudeCode},
        {"node", "/usr/lib/node_modules/@x/claude", AgentKind::claudeCode},
        // Only "claude" marks a path: other process names in a path do not.
        {"node", "/usr/lib/codex/node", std::nullopt},
        {"node", "", std::nullopt},
        {"hermes", "", AgentKind::hermes},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentKind::identify(c.processName, c.path), c.expected)
            << c.processName << " " << c.path;
}

// isPi accepts PI_CODING_AGENT equal to exactly "true" or AI_AGENT equal to exactly "pi"; values
// differing in case fail, and one matching variable is enough even when the other does not match.
TEST(AgentKind, PiIsRecognisedFromTheEnvironment) {
    struct Case {
        AgentKind::Environment environment;
        bool expected;
    };
    const Case cases[] = {
        {{{"PI_CODING_AGENT", "true"}}, true},
        {{{"PI_CODING_AGENT", "TRUE"}}, false},
        {{{"PI_CODING_AGENT", "1"}, {"AI_AGENT", "pi"}}, true},
        {{{"AI_AGENT", "Pi"}}, false},
        {{{"AI_AGENT", "pi"}}, true},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentKind::isPi(c.environment), c.expected);
}

// The first argument is the program and is skipped, so {"pi"} alone is false. A later argument
// counts when its last path component is "pi", trailing slash allowed, or when it contains
// "pi-coding-agent"; "/opt/pip" and "pi-3" do not.
TEST(AgentKind, PiIsRecognisedFromArgumentsAfterTheProgram) {
    using Args = std::vector<std::string>;
    struct Case {
        Args arguments;
        bool expected;
    };
    const Case cases[] = {
        {{"node", "/usr/lib/node_modules/pi-coding-agent/dist/cli.js"}, true},
        {{"pi"}, false},
        {{}, false},
        {{"node", "/home/ana/.npm/bin/pi"}, true},
        {{"node", "/home/ana/bin/pi/"}, true},
        {{"node", "pi"}, true},
        {{"node", "/opt/pip"}, false},
        {{"node", "--model", "pi-3"}, false},
        {{"node", "x", "--from=pi-coding-agent"}, true},
    };
    for (const auto& c : cases) {
        // Joins the arguments only to label a failing case.
        std::string joined;
        for (const auto& a : c.arguments)
            joined += a + " ";
        EXPECT_EQ(AgentKind::isPi(c.arguments), c.expected) << joined;
    }
}

// The loop ties three facts together over the whole catalogue: gateway use, a pid-file path and
// command-line signatures are all present for the hermes kind and absent for every other kind.
TEST(AgentKind, HermesGatewayFactsAndSignatures) {
    for (AgentKind kind : AgentKind::allCases()) {
        const bool hermes = kind == AgentKind::hermes;
        EXPECT_EQ(kind.usesGateway(), hermes) << kind.rawValue();
        EXPECT_EQ(kind.gatewayPidFileRelativePath().has_value(), hermes);
        EXPECT_EQ(kind.commandLineSignatures().has_value(), hermes);
    }
    EXPECT_EQ(AgentKind::hermes.gatewayPidFileRelativePath(), ".hermes/gateway.pid");

    using Args = std::vector<std::string>;
    struct Case {
        Args arguments;
        std::optional<AgentKind> expected;
    };
    // A match needs "hermes_cli.main" and later "gateway" or "dashboard", with other options
    // allowed between them or both inside one argument; "chat" or a lone "gateway" gives nullopt.
    const Case cases[] = {
        {{"python3", "-m", "hermes_cli.main", "gateway"}, AgentKind::hermes},
        {{"python3", "-m", "hermes_cli.main", "--x", "dashboard"}, AgentKind::hermes},
        {{"/venv/hermes_cli.main/gateway"}, AgentKind::hermes},
        {{"python3", "-m", "hermes_cli.main", "chat"}, std::nullopt},
        {{"python3", "gateway"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentKind::matchSignature(c.arguments), c.expected);
}

}  // namespace
}  // namespace velantrix
