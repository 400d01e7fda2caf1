/*
 * Table tests for the JSON hook files: claudeCode's nested settings.json, geminiCLI, codex,
 * cursor's flat hooks.json, claudeCode's MCP entry in .claude.json and its PreToolUse
 * background-shell group. Helpers build the exact JSON the installer should write for a given tool
 * path, so each HookCase row seeds files, runs one install or uninstall, and compares the result
 * with the pretty-printed expectation. State tables map a seeded document to a HookInstallState.
 * Further tests check that unreadable files are refused with HookSkipReason and left as they were,
 * and that an uninstall with nothing to do keeps the file's bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "shared/hooks/AgentIntegrations.hpp"
#include "shared/hooks/HookFiles.hpp"
#include "shared/hooks/HookInstaller.hpp"
#include "shared/model/Json.hpp"
#include "tests/hooks/HookCase.hpp"

namespace velantrix {
namespace {

using hookfiles::Json;
using testing::Files;
using testing::HookCase;
using testing::installOf;
using testing::runHookCase;
using testing::TempHome;
using testing::uninstallOf;

// The current tool path; installs are expected to write commands built from it.
const std::string V = "/usr/local/bin/velantrix";
// An earlier tool path, used to seed entries of this system that install must rewrite to V and
// uninstall must remove.
const std::string OLD = "/opt/old/velantrix";

// Expected file texts use the same pretty printer, so a row passes only when the installer's
// output matches it byte for byte; literal texts such as {"hooks": {}} below show its spacing.
std::string text(const Json& value) {
    return json::dumpPretty(value);
}

// A handler carrying the "_velantrix": true marker, the shape this system's handlers take in
// claudeCode and geminiCLI groups.
Json marked(const std::string& command) {
    return Json{{"type", "command"}, {"command", command}, {"_velantrix", true}};
}
// One element of an event list: its handlers under "hooks", plus "matcher" only when one is given.
Json group(std::vector<Json> handlers, std::optional<std::string> matcher = std::nullopt) {
    Json g{{"hooks", Json(handlers)}};
    if (matcher)
        g["matcher"] = *matcher;
    return g;
}
// A handler without the marker, standing for one of the user's own.
Json foreign(const std::string& command = "afplay /System/Library/Sounds/Glass.aiff") {
    return Json{{"type", "command"}, {"command", command}};
}

// Claude Code's seven events as this system writes them, for a tool path.
Json claudeHooks(const std::string& cli) {
    // Session events acquire or release with the id from $CLAUDE_CODE_SESSION_ID; the sub-agent
    // pair carries --subagent and no id; Notification's group has matcher idle_prompt and
    // SessionStart's has clear.
    const std::string acquire = cli + " acquire $CLAUDE_CODE_SESSION_ID --tool claude-code";
    const std::string release = cli + " release $CLAUDE_CODE_SESSION_ID --tool claude-code";
    return Json{
        {"UserPromptSubmit", {group({marked(acquire)})}},
        {"Stop", {group({marked(release)})}},
        {"Notification", {group({marked(release)}, "idle_prompt")}},
        {"SubagentStart", {group({marked(cli + " acquire --tool claude-code --subagent")})}},
        {"SubagentStop", {group({marked(cli + " release --tool claude-code --subagent")})}},
        {"SessionEnd", {group({marked(release)})}},
        {"SessionStart", {group({marked(acquire)}, "clear")}},
    };
}

// The five lifecycle hooks are the seven events minus UserPromptSubmit and Stop.
const std::string claudeSummary =
    "wired UserPromptSubmit acquire + Stop release hooks (+ 5 lifecycle hooks)";
const std::string claudeFile = ".claude/settings.json";

// A PreToolUse group whose acquire adds --if-background and a ttl; the matcher defaults to
// Bash|Monitor, and any other matcher stands for a user's edit.
Json backgroundGroup(const std::string& cli, const std::string& matcher = "Bash|Monitor") {
    return group({marked(cli + " acquire --tool claude-code --if-background --ttl 86400")},
                 matcher);
}

TEST(NestedJSONHookTable, ClaudeCodeInstallTable) {
    Json userGroup = group({foreign()});
    // The user's group keeps its place at the front, and ours follows as a separate group.
    Json withUserGroup = claudeHooks(V);
    withUserGroup["UserPromptSubmit"] = {userGroup,
                                         group({marked(V + " acquire $CLAUDE_CODE_SESSION_ID "
                                                           "--tool claude-code")})};

    // Expected result for a Stop group holding a foreign handler and an old one of ours: the old
    // handler is rewritten where it sits, beside the foreign one.
    Json mixed = claudeHooks(V);
    mixed["Stop"] = {group(
        {foreign("say done"), marked(V + " release $CLAUDE_CODE_SESSION_ID --tool claude-code")})};

    // Theirs keep running on their own matcher; ours moves to a group with its own.
    Json sharedStart = claudeHooks(V);
    sharedStart["SessionStart"] = {
        group({foreign("mine")}, "startup"),
        group({marked(V + " acquire $CLAUDE_CODE_SESSION_ID --tool claude-code")}, "clear")};

    // Elements that are not objects are the user's too.
    const Json userStop = group({foreign("my-stop-script"), "note"});
    Json withNotes = claudeHooks(V);
    // Install keeps the user's group and the bare string in order and appends its own group after
    // them.
    withNotes["Stop"] = {userStop, "note",
                         group({marked(V + " release $CLAUDE_CODE_SESSION_ID "
                                           "--tool claude-code")})};

    // With no settings file, the diff shows {} as the before state and the file is created holding
    // only the hooks object; in the last row, a Stop value that is not a list is replaced by ours
    // while theme survives.
    const HookCase rows[] = {
        {"missing settings file",
         installOf(AgentKind::claudeCode),
         {{".claude/", ""}},
         claudeSummary,
         "BEFORE:\n{}\n---\nAFTER:\n" + text(Json{{"hooks", claudeHooks(V)}}),
         {{claudeFile, text(Json{{"hooks", claudeHooks(V)}})}}},
        {"user's group stays first and other keys survive",
         installOf(AgentKind::claudeCode),
         {{claudeFile, text(Json{{"model", "opus"},
                                 {"permissions", {{"allow", {"Bash(ls:*)"}}}},
                                 {"hooks", {{"UserPromptSubmit", {userGroup}}}}})}},
         claudeSummary,
         std::nullopt,
         {{claudeFile, text(Json{{"model", "opus"},
                                 {"permissions", {{"allow", {"Bash(ls:*)"}}}},
                                 {"hooks", withUserGroup}})}}},
        {"own handler in a shared group is replaced in place",
         installOf(AgentKind::claudeCode),
         {{claudeFile, text(Json{{"hooks",
                                  {{"Stop",
                                    {group({foreign("say done"),
                                            marked(OLD + " release $CLAUDE_CODE_SESSION_ID --tool "
                                                         "claude-code")})}}}}})}},
         claudeSummary,
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", mixed}})}}},
        {"a shared group keeps its matcher and ours moves out",
         installOf(AgentKind::claudeCode),
         {{claudeFile,
           text(Json{{"hooks",
                      {{"SessionStart",
                        {group({foreign("mine"), marked(OLD + " acquire $CLAUDE_CODE_SESSION_ID "
                                                              "--tool claude-code")},
                               "startup")}}}}})}},
         claudeSummary,
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", sharedStart}})}}},
        {"tool moved: every own handler is replaced where it was",
         installOf(AgentKind::claudeCode),
         {{claudeFile, text(Json{{"hooks", claudeHooks(OLD)}})}},
         claudeSummary,
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", claudeHooks(V)}})}}},
        {"elements that are not objects stay",
         installOf(AgentKind::claudeCode),
         {{claudeFile, text(Json{{"hooks", {{"Stop", {userStop, "note"}}}}})}},
         claudeSummary,
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", withNotes}})}}},
        {"a malformed event value is replaced",
         installOf(AgentKind::claudeCode),
         {{claudeFile, "{\"hooks\": {\"Stop\": \"oops\"}, \"theme\": \"dark\"}"}},
         claudeSummary,
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", claudeHooks(V)}, {"theme", "dark"}})}}},
    };
    for (const auto& row : rows)
        runHookCase(row);
}

TEST(NestedJSONHookTable, ClaudeCodeUninstallTable) {
    // Besides the seven events of ours, this holds a user group, the background-shell group, a
    // foreign handler inside our Stop group and an old flat entry; uninstall must strip everything
    // of ours and keep only the two foreign pieces.
    Json full = claudeHooks(V);
    full["UserPromptSubmit"].push_back(group({foreign()}));
    full["PreToolUse"] = {backgroundGroup(V)};
    // Our Stop group gains a foreign handler, so uninstall must keep the group with only that
    // handler left in it.
    full["Stop"][0]["hooks"].push_back(foreign("say done"));
    // An older flat entry of this system directly in an event's list.
    full["SessionEnd"].push_back(Json{{"command", OLD + " release x --tool claude-code"}});
    Json withNotes = claudeHooks(V);
    // Non-object elements in a group and in an event list: after uninstall the group survives
    // holding only "note", and 42 stays in the Stop list.
    withNotes["Stop"][0]["hooks"].push_back("note");
    withNotes["Stop"].push_back(42);

    // Event keys left empty are dropped, PreToolUse included, since the nested uninstall takes the
    // background-shell group too; with everything removed the file is {"hooks": {}}. A missing
    // file, a file without hooks, or only foreign handlers give nothing to remove and an unchanged
    // file.
    const HookCase rows[] = {
        {"only foreign entries remain; emptied events go",
         uninstallOf(AgentKind::claudeCode),
         {{claudeFile, text(Json{{"hooks", full}, {"model", "opus"}})}},
         "removed hook entries",
         std::nullopt,
         {{claudeFile, text(Json{{"hooks",
                                  {{"UserPromptSubmit", {group({foreign()})}},
                                   {"Stop", {group({foreign("say done")})}}}},
                                 {"model", "opus"}})}}},
        {"elements that are not objects stay",
         uninstallOf(AgentKind::claudeCode),
         {{claudeFile, text(Json{{"hooks", withNotes}})}},
         "removed hook entries",
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", {{"Stop", {group({"note"}), 42}}}}})}}},
        {"hooks stays as an empty object",
         uninstallOf(AgentKind::claudeCode),
         {{claudeFile, text(Json{{"hooks", claudeHooks(V)}})}},
         "removed hook entries",
         std::nullopt,
         {{claudeFile, "{\"hooks\": {}}"}}},
        {"nothing of ours: nothing to remove",
         uninstallOf(AgentKind::claudeCode),
         {{claudeFile, "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": \"say hi\"}]}]}}"}},
         "nothing to remove",
         "(unchanged)",
         {{claudeFile, "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": \"say hi\"}]}]}}"}}},
        {"missing file",
         uninstallOf(AgentKind::claudeCode),
         {},
         "nothing to remove",
         "(unchanged)",
         {}},
        {"no hooks object",
         uninstallOf(AgentKind::claudeCode),
         {{claudeFile, "{\"model\": \"opus\"}"}},
         "nothing to remove",
         "(unchanged)",
         {{claudeFile, "{\"model\": \"opus\"}"}}},
    };
    for (const auto& row : rows)
        runHookCase(row);
}

// geminiCLI gets only SessionStart and SessionEnd, in the same marked-group shape, with commands
// that carry no session id.
TEST(NestedJSONHookTable, GeminiInstallsTwoEvents) {
    const std::string file = ".gemini/settings.json";
    runHookCase(
        {"missing file",
         installOf(AgentKind::geminiCLI),
         {{".gemini/", ""}},
         "wired SessionStart acquire + SessionEnd release hooks",
         std::nullopt,
         {{file,
           text(Json{{"hooks",
                      {{"SessionStart", {group({marked(V + " acquire --tool gemini-cli")})}},
                       {"SessionEnd", {group({marked(V + " release --tool gemini-cli")})}}}}})}}});
}

// A changed command, a missing event, an old tool path, only the background-shell group, or only
// an unmarked flat entry each give modifiedExternally. Foreign handlers alone, no file, or an
// empty document give notInstalled.
TEST(NestedJSONHookTable, StateTable) {
    Json matcherEdited = claudeHooks(V);
    // Only the matcher of the first Notification group changes, and the state stays installed.
    matcherEdited["Notification"][0]["matcher"] = "something_else";
    Json commandEdited = claudeHooks(V);
    commandEdited["Notification"][0]["hooks"][0]["command"] = V + " release x --tool claude-code";
    Json noStop = claudeHooks(V);
    noStop.erase("Stop");
    // A flat Stop handler without the marker still counts as one of ours, so this partial setup
    // reads modifiedExternally rather than notInstalled.
    Json flatOnly{{"Stop", {Json{{"command", V + " release x --tool claude-code"}}}}};

    const std::pair<std::optional<Json>, HookInstallState> rows[] = {
        {std::nullopt, HookInstallState::notInstalled},
        {Json{{"hooks", claudeHooks(V)}}, HookInstallState::installed},
        {Json{{"hooks", matcherEdited}}, HookInstallState::installed},
        {Json{{"hooks", commandEdited}}, HookInstallState::modifiedExternally},
        {Json{{"hooks", noStop}}, HookInstallState::modifiedExternally},
        {Json{{"hooks", claudeHooks(OLD)}}, HookInstallState::modifiedExternally},
        {Json{{"hooks", {{"PreToolUse", {backgroundGroup(V)}}}}},
         HookInstallState::modifiedExternally},
        {Json{{"hooks", flatOnly}}, HookInstallState::modifiedExternally},
        {Json{{"hooks", {{"Stop", {group({foreign()})}}}}}, HookInstallState::notInstalled},
        {Json::object(), HookInstallState::notInstalled},
    };
    for (const auto& [document, state] : rows) {
        TempHome home;
        if (document)
            home.write(claudeFile, text(*document));
        HookInstaller installer(V, home.home(), home.host());
        EXPECT_EQ(installer.installState(AgentKind::claudeCode), state)
            << (document ? text(*document) : "(no file)");
    }
}

// Each row pairs an agent, its JSON file and the layer that changes that file, and meets every
// kind of unreadable file.
TEST(JsonHookTables, UnreadableFilesAreRefusedAndKept) {
    // Which of an agent's JSON files is changed: its hooks, or Claude Code's MCP registration or
    // background-shell hook.
    struct Layer {
        // Pointers to HookInstaller members, so one loop can drive the hooks, MCP and
        // background-shell layers through the same checks.
        HookInstaller::InstallResult (HookInstaller::*install)(AgentKind, bool) const;
        HookInstaller::InstallResult (HookInstaller::*uninstall)(AgentKind, bool) const;
        HookInstallState (HookInstaller::*state)(AgentKind) const;
    };
    const Layer hooks{&HookInstaller::install, &HookInstaller::uninstall,
                      &HookInstaller::installState};
    const Layer mcp{&HookInstaller::installMCP, &HookInstaller::uninstallMCP,
                    &HookInstaller::mcpState};
    const Layer backgroundShell{&HookInstaller::installBackgroundShell,
                                &HookInstaller::uninstallBackgroundShell,
                                &HookInstaller::backgroundShellState};
    struct Row {
        AgentKind agent;
        std::string file;
        // Created before the file because the makers write straight to the path, and std::ofstream
        // does not create folders.
        std::string folder;
        // Refers to one of the three Layer constants above, which outlive the rows.
        const Layer& layer;
    };
    const Row rows[] = {
        {AgentKind::claudeCode, ".claude/settings.json", ".claude", hooks},
        {AgentKind::geminiCLI, ".gemini/settings.json", ".gemini", hooks},
        {AgentKind::codex, ".codex/hooks.json", ".codex", hooks},
        {AgentKind::cursor, ".cursor/hooks.json", ".cursor", hooks},
        {AgentKind::hermes, ".hermes/shell-hooks-allowlist.json", ".hermes", hooks},
        {AgentKind::claudeCode, ".claude.json", ".", mcp},
        {AgentKind::claudeCode, ".claude/settings.json", ".claude", backgroundShell},
    };
    // How the file is made, and what the refusal says of it after its path.
    struct Unreadable {
        // Puts the unreadable object at the given absolute path.
        std::function<void(const std::string& path)> make;
        // Message text expected right after the path in errorDescription().
        std::string says;
    };
    // Returns a maker that writes the given text as the whole file.
    const auto content = [](std::string text) {
        return [text](const std::string& path) { std::ofstream(path) << text; };
    };
    // JSON with a // comment line counts as invalid rather than being tolerated.
    const Unreadable files[] = {
        // Valid JSON that is no object is named for what it is.
        {content("[]"), " is not a JSON object but an array \u2014 fix or remove it, then retry."},
        {content("[1, 2]"),
         " is not a JSON object but an array \u2014 fix or remove it, then retry."},
        {content("\"hooks\""),
         " is not a JSON object but a text \u2014 fix or remove it, then retry."},
        {content("null"), " is not a JSON object but null \u2014 fix or remove it, then retry."},
        {content("{\n  // note\n  \"a\": 1\n}"),
         " exists but isn't valid JSON \u2014 fix or remove it, then retry."},
        // Neither waited on nor read into memory.
        {[](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
         " exists but isn't a regular file (a pipe, a device or a socket) \u2014 remove it, then "
         "retry."},
        {[](const std::string& path) {
             std::ofstream(path) << "{}";
             // Padded to one byte past 64 MiB, so the file's size alone makes it unreadable.
             std::filesystem::resize_file(path, 64 * 1024 * 1024 + 1);
         },
         " exists but is larger than 64 MiB \u2014 fix or remove it, then retry."},
    };
    for (const auto& row : rows) {
        for (const auto& file : files) {
            TempHome home;
            // "." stands for the home itself, where .claude.json lives.
            home.makeFolder(row.folder);
            file.make(home.path(row.file));
            const auto before = home.snapshot();
            HookInstaller installer(V, home.home(), home.host());
            // Real run, then dry run: each must throw configUnreadable, carry the full path as
            // argument, and describe it as the path followed by the row's text.
            for (bool dryRun : {false, true}) {
                try {
                    (installer.*row.layer.install)(row.agent, dryRun);
                    if (row.agent == AgentKind::hermes && dryRun)
                        continue;  // a dry run never reads the allowlist
                    ADD_FAILURE() << row.file << ": install went ahead";
                } catch (const HookSkipReason& reason) {
                    EXPECT_EQ(reason.kind(), HookSkipReason::Kind::configUnreadable);
                    EXPECT_EQ(reason.argument(), home.path(row.file));
                    EXPECT_EQ(reason.errorDescription(), home.path(row.file) + file.says);
                }
            }
            // For all rows but hermes, uninstall throws too, the state reads configUnreadable, and
            // the whole home stays as it was.
            if (row.agent != AgentKind::hermes) {
                EXPECT_THROW((installer.*row.layer.uninstall)(row.agent, false), HookSkipReason);
                EXPECT_EQ((installer.*row.layer.state)(row.agent),
                          HookInstallState::configUnreadable);
                EXPECT_EQ(home.snapshot(), before) << row.file << file.says;
            }
            // For every row, hermes included, the unreadable file itself keeps its bytes.
            EXPECT_EQ(home.snapshot().at(row.file), before.at(row.file)) << file.says;
        }
    }
}

// An uninstall that finds none of this system's entries says so and leaves the file byte for
// byte as it was (not written back sorted and indented), each kind of hook table alike.
TEST(JsonHookTables, UninstallWithNothingOfOursLeavesTheFileAsItIs) {
    struct Row {
        // Runs the uninstall for this row's agent and layer.
        std::function<HookInstallResult(const HookInstaller&)> uninstall;
        std::string file;
        // Compact text written as is, so any rewrite through the pretty printer would show up as a
        // change.
        std::string text;
    };
    // The geminiCLI row already has an empty hooks object, and the background-shell row has only a
    // foreign PreToolUse handler.
    const Row rows[] = {
        {[](const HookInstaller& i) { return i.uninstall(AgentKind::claudeCode, false); },
         ".claude/settings.json",
         R"({"model":"opus","hooks":{"Stop":[{"hooks":[{"command":"x"}]}]}})"},
        {[](const HookInstaller& i) {
             return i.uninstallBackgroundShell(AgentKind::claudeCode, false);
         },
         ".claude/settings.json", R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"x"}]}]}})"},
        {[](const HookInstaller& i) { return i.uninstall(AgentKind::geminiCLI, false); },
         ".gemini/settings.json", R"({"hooks":{}, "theme":"dark"})"},
        {[](const HookInstaller& i) { return i.uninstall(AgentKind::codex, false); },
         ".codex/hooks.json",
         R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x"}]}]}})"},
        {[](const HookInstaller& i) { return i.uninstall(AgentKind::cursor, false); },
         ".cursor/hooks.json", R"({"version":1,"hooks":{"stop":[{"command":"x"}]}})"},
    };
    for (const auto& row : rows) {
        TempHome home;
        home.write(row.file, row.text);
        HookInstaller installer(V, home.home(), home.host());
        // The result must be nothing to remove with an (unchanged) diff, and the text read back
        // must equal the compact seed exactly.
        EXPECT_EQ(row.uninstall(installer), (HookInstallResult{"nothing to remove", "(unchanged)"}))
            << row.file;
        EXPECT_EQ(home.read(row.file), row.text);
    }
}

// Codex

Json codexHandler(const std::string& command) {
    // Codex handlers are plain type-and-command objects without the _velantrix marker.
    return Json{{"type", "command"}, {"command", command}};
}
Json codexHooks(const std::string& cli) {
    // Four events; unlike claudeCode's commands, none pass a session id, and there is no
    // SessionStart or SessionEnd.
    return Json{
        {"UserPromptSubmit", {group({codexHandler(cli + " acquire --tool codex")})}},
        {"Stop", {group({codexHandler(cli + " release --tool codex")})}},
        {"SubagentStart", {group({codexHandler(cli + " acquire --tool codex --subagent")})}},
        {"SubagentStop", {group({codexHandler(cli + " release --tool codex --subagent")})}},
    };
}
const std::string codexFile = ".codex/hooks.json";
// The summary names two sub-agent hooks and asks the user to trust each hook in the agent.
const std::string codexSummary =
    "wired UserPromptSubmit acquire + Stop release hooks plus 2 sub-agent hooks; trust each in "
    "Codex with /hooks";

TEST(CodexHooks, InstallAndUninstallTable) {
    // SessionStart is not among the four events, so an own handler there is obsolete; install
    // removes it and, once the key is empty, the key too.
    Json withObsolete = codexHooks(V);
    withObsolete["SessionStart"] = {group({codexHandler(OLD + " acquire --tool codex")})};
    // With a foreign handler beside the obsolete one, only ours goes and the SessionStart key
    // stays.
    Json obsoleteShared = codexHooks(V);
    obsoleteShared["SessionStart"] = {
        group({codexHandler("echo start"), codexHandler(OLD + " acquire --tool codex")})};
    // An old-path handler with an extra timeout key: install rewrites the command in place and
    // keeps the timeout.
    Json keptKeys = codexHooks(OLD);
    keptKeys["Stop"][0]["hooks"][0]["timeout"] = 5;
    Json keptKeysAfter = codexHooks(V);
    keptKeysAfter["Stop"][0]["hooks"][0]["timeout"] = 5;
    // A marker without an own command is not this system's for Codex.
    const Json markedForeign = marked("echo marked");
    Json markedAfter = codexHooks(V);
    // The marked foreign handler keeps its own group, and ours is added in a new group after it.
    markedAfter["Stop"] = {group({markedForeign}),
                           group({codexHandler(V + " release --tool codex")})};
    Json userAndOurs = codexHooks(V);
    userAndOurs["Stop"] = {group({codexHandler("say done")}),
                           group({codexHandler(V + " release --tool codex")})};
    const Json userStop = group({codexHandler("my-stop-script"), "note"});
    Json notesAfter = codexHooks(V);
    notesAfter["Stop"] = {userStop, "note", group({codexHandler(V + " release --tool codex")})};
    Json notesAndOurs = codexHooks(V);
    // Ours sits inside a group next to a string; uninstall removes only our handler, leaving the
    // group with "note" and the trailing string.
    notesAndOurs["Stop"] = {group({"note", codexHandler(V + " release --tool codex")}), "note"};

    // When the handlers already match, install still returns the full summary but an (unchanged)
    // diff, and unrelated keys such as version stay.
    const HookCase rows[] = {
        {"missing file",
         installOf(AgentKind::codex),
         {{".codex/", ""}},
         codexSummary,
         std::nullopt,
         {{codexFile, text(Json{{"hooks", codexHooks(V)}})}}},
        {"obsolete SessionStart handler goes with its key",
         installOf(AgentKind::codex),
         {{codexFile, text(Json{{"hooks", withObsolete}})}},
         codexSummary,
         std::nullopt,
         {{codexFile, text(Json{{"hooks", codexHooks(V)}})}}},
        {"a foreign handler under the obsolete event stays",
         installOf(AgentKind::codex),
         {{codexFile, text(Json{{"hooks", obsoleteShared}})}},
         codexSummary,
         std::nullopt,
         {{codexFile, text(Json{{"hooks",
                                 [&] {
                                     Json h = codexHooks(V);
                                     h["SessionStart"] = {group({codexHandler("echo start")})};
                                     return h;
                                 }()}})}}},
        {"moved tool: updated in place, other keys kept",
         installOf(AgentKind::codex),
         {{codexFile, text(Json{{"hooks", keptKeys}})}},
         codexSummary,
         std::nullopt,
         {{codexFile, text(Json{{"hooks", keptKeysAfter}})}}},
        {"identical handlers are left alone",
         installOf(AgentKind::codex),
         {{codexFile, text(Json{{"hooks", codexHooks(V)}, {"version", 2}})}},
         codexSummary,
         "(unchanged)",
         {{codexFile, text(Json{{"hooks", codexHooks(V)}, {"version", 2}})}}},
        {"a marked handler with a foreign command is neither replaced nor removed",
         installOf(AgentKind::codex),
         {{codexFile, text(Json{{"hooks", {{"Stop", {group({markedForeign})}}}}})}},
         codexSummary,
         std::nullopt,
         {{codexFile, text(Json{{"hooks", markedAfter}})}}},
        {"elements that are not objects stay on install",
         installOf(AgentKind::codex),
         {{codexFile, text(Json{{"hooks", {{"Stop", {userStop, "note"}}}}})}},
         codexSummary,
         std::nullopt,
         {{codexFile, text(Json{{"hooks", notesAfter}})}}},
        {"elements that are not objects stay on uninstall",
         uninstallOf(AgentKind::codex),
         {{codexFile, text(Json{{"hooks", notesAndOurs}})}},
         "removed Codex hook entries",
         std::nullopt,
         {{codexFile, text(Json{{"hooks", {{"Stop", {group({"note"}), "note"}}}}})}}},
        {"uninstall keeps foreign groups",
         uninstallOf(AgentKind::codex),
         {{codexFile, text(Json{{"hooks", userAndOurs}})}},
         "removed Codex hook entries",
         std::nullopt,
         {{codexFile, text(Json{{"hooks", {{"Stop", {group({codexHandler("say done")})}}}}})}}},
        {"uninstall of a missing file",
         uninstallOf(AgentKind::codex),
         {},
         "nothing to remove",
         "(unchanged)",
         {}},
    };
    for (const auto& row : rows)
        runHookCase(row);
}

// An own handler under the obsolete event makes an otherwise complete install modifiedExternally;
// a hooks value that is not an object reads as notInstalled, not configUnreadable.
TEST(CodexHooks, StateTable) {
    Json withObsolete = codexHooks(V);
    withObsolete["SessionStart"] = {group({codexHandler(V + " acquire --tool codex")})};
    Json noStop = codexHooks(V);
    noStop.erase("Stop");
    const std::pair<std::optional<Json>, HookInstallState> rows[] = {
        {std::nullopt, HookInstallState::notInstalled},
        {Json{{"hooks", codexHooks(V)}}, HookInstallState::installed},
        {Json{{"hooks", withObsolete}}, HookInstallState::modifiedExternally},
        {Json{{"hooks", noStop}}, HookInstallState::modifiedExternally},
        {Json{{"hooks", codexHooks(OLD)}}, HookInstallState::modifiedExternally},
        {Json{{"hooks", {{"Stop", {group({codexHandler("say hi")})}}}}},
         HookInstallState::notInstalled},
        {Json{{"hooks", "none"}}, HookInstallState::notInstalled},
    };
    for (const auto& [document, state] : rows) {
        TempHome home;
        if (document)
            home.write(codexFile, text(*document));
        HookInstaller installer(V, home.home(), home.host());
        EXPECT_EQ(installer.installState(AgentKind::codex), state)
            << (document ? text(*document) : "(no file)");
    }
    // A re-install repairs the obsolete entry.
    TempHome home;
    home.write(codexFile, text(Json{{"hooks", withObsolete}}));
    HookInstaller installer(V, home.home(), home.host());
    // The reinstall removes the obsolete SessionStart handler, which is what lets the state read
    // installed.
    installer.install(AgentKind::codex, false);
    EXPECT_EQ(installer.installState(AgentKind::codex), HookInstallState::installed);
}

// Cursor

Json flat(const std::string& command) {
    // Cursor entries sit directly in each event's list as command objects with the marker, with no
    // hooks group and no type.
    return Json{{"command", command}, {"_velantrix", true}};
}
Json cursorHooks(const std::string& cli) {
    // Two events: beforeSubmitPrompt acquires with --ttl 3600, and stop releases.
    return Json{{"beforeSubmitPrompt", {flat(cli + " acquire --tool cursor --ttl 3600")}},
                {"stop", {flat(cli + " release --tool cursor")}}};
}
const std::string cursorFile = ".cursor/hooks.json";

TEST(FlatJSONHookTable, CursorTable) {
    // Expected after install: the foreign handler first and ours moved behind it.
    Json reordered = cursorHooks(V);
    reordered["stop"] = {Json{{"command", "say bye"}}, flat(V + " release --tool cursor")};
    const Json userStop = Json{{"command", "my-stop-script"}};
    Json withNotes = cursorHooks(V);
    // Ours appended after the user's handler and the string.
    withNotes["stop"] = {userStop, "note", flat(V + " release --tool cursor")};
    // The first row calls the integration directly and creates both the folder and a base document
    // with version 1. An existing file gets no version. Own handlers under events not in use, such
    // as afterFileEdit, are removed along with their key. Uninstall leaves an empty hooks object
    // and keeps the version.
    const HookCase rows[] = {
        {"missing file: base document and folder",
         [](const HookContext& c, bool dry) {
             return integration(AgentKind::cursor).install(c, dry);
         },
         {},
         "wired beforeSubmitPrompt/stop hooks",
         std::nullopt,
         {{cursorFile, text(Json{{"hooks", cursorHooks(V)}, {"version", 1}})}}},
        {"no version is added to an existing file",
         installOf(AgentKind::cursor),
         {{cursorFile, "{}"}},
         "wired beforeSubmitPrompt/stop hooks",
         std::nullopt,
         {{cursorFile, text(Json{{"hooks", cursorHooks(V)}})}}},
        {"own handlers move behind foreign ones",
         installOf(AgentKind::cursor),
         {{cursorFile,
           text(Json{
               {"hooks",
                {{"beforeSubmitPrompt", {flat(V + " acquire --tool cursor --ttl 3600")}},
                 {"stop", {flat(V + " release --tool cursor"), Json{{"command", "say bye"}}}}}},
               {"version", 1}})}},
         "wired beforeSubmitPrompt/stop hooks",
         std::nullopt,
         {{cursorFile, text(Json{{"hooks", reordered}, {"version", 1}})}}},
        {"own handlers under unused events go",
         installOf(AgentKind::cursor),
         {{cursorFile,
           text(Json{{"hooks", {{"afterFileEdit", {flat(OLD + " acquire --tool cursor")}}}},
                     {"version", 1}})}},
         "wired beforeSubmitPrompt/stop hooks",
         std::nullopt,
         {{cursorFile, text(Json{{"hooks", cursorHooks(V)}, {"version", 1}})}}},
        {"elements that are not objects stay on install",
         installOf(AgentKind::cursor),
         {{cursorFile, text(Json{{"hooks", {{"stop", {userStop, "note"}}}}, {"version", 1}})}},
         "wired beforeSubmitPrompt/stop hooks",
         std::nullopt,
         {{cursorFile, text(Json{{"hooks", withNotes}, {"version", 1}})}}},
        {"elements that are not objects stay on uninstall",
         uninstallOf(AgentKind::cursor),
         {{cursorFile, text(Json{{"hooks", withNotes}, {"version", 1}})}},
         "removed Cursor hook entries",
         std::nullopt,
         {{cursorFile, text(Json{{"hooks", {{"stop", {userStop, "note"}}}}, {"version", 1}})}}},
        {"uninstall leaves an empty table and the version",
         uninstallOf(AgentKind::cursor),
         {{cursorFile, text(Json{{"hooks", cursorHooks(V)}, {"version", 1}})}},
         "removed Cursor hook entries",
         std::nullopt,
         {{cursorFile, "{\"hooks\": {}, \"version\": 1}"}}},
    };
    for (const auto& row : rows)
        runHookCase(row);
}

// Cursor is found where Linux users have it, and its hooks file is created in the home.
TEST(FlatJSONHookTable, CursorIsFoundWhereItIsInstalled) {
    // Each way of being present is tried in a fresh home: before setup a dry install throws
    // HookSkipReason, and after it a real install writes the hooks file under the home.
    const std::pair<const char*, std::function<void(const TempHome&)>> rows[] = {
        {"its configuration folder", [](const TempHome& h) { h.makeFolder(".cursor"); }},
        {"an install folder", [](const TempHome& h) { h.addCursorInstallFolder(); }},
        {"the program on PATH", [](const TempHome& h) { h.addProgram("cursor"); }},
        {"an AppImage in ~/Applications",
         [](const TempHome& h) {
             // The program file goes under host().processHome rather than home.home(), so that is
             // where detection must look.
             const std::string folder = h.host().processHome + "/Applications";
             std::filesystem::create_directories(folder);
             std::ofstream(folder + "/Cursor-1.2.3-x86_64.AppImage") << "ELF";
         }},
    };
    for (const auto& [name, setUp] : rows) {
        TempHome home;
        HookInstaller installer(V, home.home(), home.host());
        EXPECT_THROW(installer.install(AgentKind::cursor, true), HookSkipReason) << name;
        setUp(home);
        EXPECT_EQ(installer.install(AgentKind::cursor, false).summary,
                  "wired beforeSubmitPrompt/stop hooks")
            << name;
        EXPECT_TRUE(home.read(cursorFile).has_value()) << name;
    }
}

// A foreign handler ahead of ours still reads as installed; a changed command or a missing stop
// event reads as modifiedExternally; an empty hooks object, or none at all, reads as notInstalled.
TEST(FlatJSONHookTable, StateTable) {
    Json changedStop = cursorHooks(V);
    changedStop["stop"] = {flat(V + " release --tool cursor --all")};
    Json foreignStop = cursorHooks(V);
    foreignStop["stop"].insert(foreignStop["stop"].begin(), Json{{"command", "say bye"}});
    const std::pair<Json, HookInstallState> rows[] = {
        {Json{{"hooks", cursorHooks(V)}}, HookInstallState::installed},
        {Json{{"hooks", foreignStop}}, HookInstallState::installed},
        {Json{{"hooks", changedStop}}, HookInstallState::modifiedExternally},
        {Json{{"hooks", {{"beforeSubmitPrompt", {flat(V + " acquire --tool cursor --ttl 3600")}}}}},
         HookInstallState::modifiedExternally},
        {Json{{"hooks", Json::object()}}, HookInstallState::notInstalled},
        {Json{{"version", 1}}, HookInstallState::notInstalled},
    };
    for (const auto& [document, state] : rows) {
        TempHome home;
        home.write(cursorFile, text(document));
        HookInstaller installer(V, home.home(), home.host());
        EXPECT_EQ(installer.installState(AgentKind::cursor), state) << text(document);
    }
}

// MCP registration and the background-shell hook (Claude Code only)

TEST(MCPServerRegistration, InstallUninstallAndState) {
    // Expected MCP entry: a stdio server whose command is the tool path as is, space included, run
    // with mcp --tool claude-code.
    const Json entry{{"type", "stdio"},
                     {"command", "/Users/me/My Tools/velantrix"},
                     {"args", {"mcp", "--tool", "claude-code"}}};
    const Json other{{"type", "stdio"}, {"command", "npx"}, {"args", {"other"}}};
    // Builds a fresh HookInstaller from the row's context on each call, so the row's own tool path
    // reaches installMCP.
    auto installMCP = [](const HookContext& c, bool dry) {
        return HookInstaller(c.cliPath, c.homeRoot, c.host).installMCP(AgentKind::claudeCode, dry);
    };
    auto uninstallMCP = [](const HookContext& c, bool dry) {
        return HookInstaller(c.cliPath, c.homeRoot, c.host)
            .uninstallMCP(AgentKind::claudeCode, dry);
    };
    // Install adds mcpServers beside the user's other keys and replaces an edited velantrix entry
    // whole, dropping its env. Uninstall removes only the velantrix key, keeps an empty mcpServers
    // object, and reports nothing to remove when the key is absent.
    const HookCase rows[] = {
        {"added next to the user's keys",
         installMCP,
         {{".claude.json", text(Json{{"numStartups", 12}, {"projects", {{"/x", {{"a", 1}}}}}})}},
         "registered velantrix MCP server",
         std::nullopt,
         {{".claude.json", text(Json{{"numStartups", 12},
                                     {"projects", {{"/x", {{"a", 1}}}}},
                                     {"mcpServers", {{"velantrix", entry}}}})}},
         "/Users/me/My Tools/velantrix"},
        {"an edited entry is replaced whole",
         installMCP,
         {{".claude.json",
           text(Json{{"mcpServers", {{"velantrix", {{"command", "x"}, {"env", {{"A", "1"}}}}}}}})}},
         "registered velantrix MCP server",
         std::nullopt,
         {{".claude.json", text(Json{{"mcpServers", {{"velantrix", entry}}}})}},
         "/Users/me/My Tools/velantrix"},
        {"uninstall keeps other servers",
         uninstallMCP,
         {{".claude.json", text(Json{{"mcpServers", {{"velantrix", entry}, {"other", other}}}})}},
         "removed velantrix MCP server",
         std::nullopt,
         {{".claude.json", text(Json{{"mcpServers", {{"other", other}}}})}}},
        {"uninstall of the last server keeps the container",
         uninstallMCP,
         {{".claude.json", text(Json{{"mcpServers", {{"velantrix", entry}}}})}},
         "removed velantrix MCP server",
         std::nullopt,
         {{".claude.json", "{\"mcpServers\": {}}"}}},
        {"uninstall without our server",
         uninstallMCP,
         {{".claude.json", text(Json{{"mcpServers", {{"other", other}}}})}},
         "nothing to remove",
         "(unchanged)",
         {{".claude.json", text(Json{{"mcpServers", {{"other", other}}}})}}},
    };
    for (const auto& row : rows)
        runHookCase(row);

    // With no file the state is notInstalled; our entry reads installed; any other value under the
    // velantrix key reads modifiedExternally; and invalid JSON reads configUnreadable.
    TempHome home;
    HookInstaller installer("/Users/me/My Tools/velantrix", home.home(), home.host());
    EXPECT_EQ(installer.mcpState(AgentKind::claudeCode), HookInstallState::notInstalled);
    home.write(".claude.json", text(Json{{"mcpServers", {{"velantrix", entry}}}}));
    EXPECT_EQ(installer.mcpState(AgentKind::claudeCode), HookInstallState::installed);
    home.write(".claude.json", text(Json{{"mcpServers", {{"velantrix", other}}}}));
    EXPECT_EQ(installer.mcpState(AgentKind::claudeCode), HookInstallState::modifiedExternally);
    home.write(".claude.json", "{not json");
    EXPECT_EQ(installer.mcpState(AgentKind::claudeCode), HookInstallState::configUnreadable);
}

// For each agent but claudeCode, both installs throw a HookSkipReason naming the agent; the
// background-shell one throws even as a dry run. Both uninstalls report nothing to remove and both
// states read notInstalled, and nothing is written to the home.
TEST(MCPServerRegistration, OnlyClaudeCodeSupportsIt) {
    TempHome home;
    HookInstaller installer(V, home.home(), home.host());
    for (const auto& agent : AgentKind::allCases()) {
        const bool claude = agent == AgentKind::claudeCode;
        EXPECT_EQ(installer.supportsMCP(agent), claude) << agent.rawValue();
        EXPECT_EQ(installer.supportsBackgroundShell(agent), claude) << agent.rawValue();
        if (claude)
            continue;
        try {
            installer.installMCP(agent, false);
            ADD_FAILURE() << agent.rawValue();
        } catch (const HookSkipReason& reason) {
            EXPECT_EQ(reason.errorDescription(), "MCP not supported for " + agent.rawValue());
        }
        try {
            installer.installBackgroundShell(agent, true);
            ADD_FAILURE() << agent.rawValue();
        } catch (const HookSkipReason& reason) {
            EXPECT_EQ(reason.errorDescription(),
                      "Background-shell keep-awake not supported for " + agent.rawValue());
        }
        EXPECT_EQ(installer.uninstallMCP(agent, false),
                  (HookInstallResult{"nothing to remove", "(unchanged)"}));
        EXPECT_EQ(installer.uninstallBackgroundShell(agent, false),
                  (HookInstallResult{"nothing to remove", "(unchanged)"}));
        EXPECT_EQ(installer.mcpState(agent), HookInstallState::notInstalled);
        EXPECT_EQ(installer.backgroundShellState(agent), HookInstallState::notInstalled);
    }
    EXPECT_TRUE(home.snapshot().empty());
}

TEST(BackgroundShellHook, InstallUninstallTable) {
    auto install = [](const HookContext& c, bool dry) {
        return HookInstaller(c.cliPath, c.homeRoot, c.host)
            .installBackgroundShell(AgentKind::claudeCode, dry);
    };
    auto uninstall = [](const HookContext& c, bool dry) {
        return HookInstaller(c.cliPath, c.homeRoot, c.host)
            .uninstallBackgroundShell(AgentKind::claudeCode, dry);
    };
    // Summary shared by the install rows below.
    const std::string summary = "wired PreToolUse(Bash|Monitor) background-shell hook";
    Json withBackground = claudeHooks(V);
    // The background group goes in its own PreToolUse key beside the seven nested events.
    withBackground["PreToolUse"] = {backgroundGroup(V)};
    // A user's PreToolUse group with matcher Bash; ours is appended after it, not merged into it.
    const Json userGroup = group({foreign("check.sh")}, "Bash");
    Json backgroundAndNote = claudeHooks(V);
    backgroundAndNote["PreToolUse"] = {backgroundGroup(V), "note"};
    Json noteLeft = claudeHooks(V);
    noteLeft["PreToolUse"] = {"note"};

    // An edited matcher makes install replace the group with the default matcher. A tool path
    // containing a space is wrapped in single quotes inside the command, and the file is created
    // from nothing. Uninstall takes only the background group and leaves the nested hooks.
    const HookCase rows[] = {
        {"added beside the nested hooks",
         install,
         {{claudeFile, text(Json{{"hooks", claudeHooks(V)}})}},
         summary,
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", withBackground}})}}},
        {"user's PreToolUse group stays first",
         install,
         {{claudeFile, text(Json{{"hooks", {{"PreToolUse", {userGroup}}}}})}},
         summary,
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", {{"PreToolUse", {userGroup, backgroundGroup(V)}}}}})}}},
        {"elements that are not objects stay on install",
         install,
         {{claudeFile, text(Json{{"hooks", {{"PreToolUse", {userGroup, "note"}}}}})}},
         summary,
         std::nullopt,
         {{claudeFile,
           text(Json{{"hooks", {{"PreToolUse", {userGroup, "note", backgroundGroup(V)}}}}})}}},
        {"elements that are not objects stay on uninstall",
         uninstall,
         {{claudeFile, text(Json{{"hooks", backgroundAndNote}})}},
         "removed background-shell hook",
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", noteLeft}})}}},
        {"an edited matcher is put back",
         install,
         {{claudeFile, text(Json{{"hooks", {{"PreToolUse", {backgroundGroup(V, "Bash")}}}}})}},
         summary,
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", {{"PreToolUse", {backgroundGroup(V)}}}}})}}},
        {"quoted tool path",
         install,
         {},
         summary,
         std::nullopt,
         {{claudeFile,
           text(Json{
               {"hooks", {{"PreToolUse", {backgroundGroup("'/Users/me/My Tools/velantrix'")}}}}})}},
         "/Users/me/My Tools/velantrix"},
        {"uninstall removes only the background hook",
         uninstall,
         {{claudeFile, text(Json{{"hooks", withBackground}})}},
         "removed background-shell hook",
         std::nullopt,
         {{claudeFile, text(Json{{"hooks", claudeHooks(V)}})}}},
    };
    for (const auto& row : rows)
        runHookCase(row);

    TempHome home;
    HookInstaller installer(V, home.home(), home.host());
    // Our group with matcher Bash reads as modifiedExternally until an install restores
    // Bash|Monitor.
    home.write(claudeFile, text(Json{{"hooks", {{"PreToolUse", {backgroundGroup(V, "Bash")}}}}}));
    EXPECT_EQ(installer.backgroundShellState(AgentKind::claudeCode),
              HookInstallState::modifiedExternally);
    installer.installBackgroundShell(AgentKind::claudeCode, false);
    EXPECT_EQ(installer.backgroundShellState(AgentKind::claudeCode), HookInstallState::installed);
    // The nested uninstall removes the background hook too.
    installer.uninstall(AgentKind::claudeCode, false);
    EXPECT_EQ(installer.backgroundShellState(AgentKind::claudeCode),
              HookInstallState::notInstalled);
}

}  // namespace
}  // namespace velantrix
