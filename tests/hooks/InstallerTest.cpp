/*
 * Checks HookInstaller as a whole against a throwaway TempHome for each agent kind. A second
 * install and its dry run must report the same result and change no byte. An uninstall must leave
 * the user's own files plus a known residue, detection must follow catalogue order, and config
 * paths must land where each agent reads them. It also pins the generated openCode and pi sources,
 * the way openCode's plugin path follows XDG_CONFIG_HOME, which agents HookMigration picks, and
 * the ManualHookSnippet texts, including a run of the wrapper under sh.
 */
#include "shared/hooks/HookInstaller.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "shared/hooks/AgentIntegrations.hpp"
#include "shared/hooks/HookMigration.hpp"
#include "shared/hooks/ManualHookSnippet.hpp"
#include "tests/hooks/HookCase.hpp"

namespace velantrix {
namespace {

using testing::Files;
using testing::TempHome;

// Tool path given to each installer in this file; expected commands and plugin texts are built
// from it, so changing it moves every expectation with it.
const std::string V = "/usr/local/bin/velantrix";

// Per agent: what makes it present and the user's own content before anything is installed.
struct AgentSetup {
    // The integration this row drives through install, uninstall and installState.
    AgentKind agent;
    // Home-relative path mapped to content, written before install; together with
    // leftAfterUninstall it is the exact file set uninstall must leave behind.
    Files userFiles;
    // Name passed to addProgram when set (aider, openCode and cline rows); null leaves the agent's
    // presence to userFiles alone.
    const char* program = nullptr;
    // What uninstall leaves that the user did not have (empty: the user's files exactly).
    Files leftAfterUninstall = {};
};

// The residue column shows geminiCLI keeping an empty hooks object, aider and cline leaving one
// extra line feed in a shell startup file, and hermes leaving an allowlist with no approvals; the
// other rows must end byte for byte as the user had them.
std::vector<AgentSetup> setups() {
    return {
        {AgentKind::claudeCode,
         {{".claude/settings.json",
           "{\"model\": \"opus\", \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", "
           "\"command\": \"say done\"}]}]}}"}}},
        {AgentKind::codex,
         {{".codex/hooks.json",
           "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"say "
           "done\"}]}]}}"}}},
        {AgentKind::cursor,
         {{".cursor/hooks.json",
           "{\"version\": 1, \"hooks\": {\"stop\": [{\"command\": \"x\"}]}}"}}},
        {AgentKind::geminiCLI,
         {{".gemini/settings.json", "{\"theme\": \"GitHub\"}"}},
         nullptr,
         {{".gemini/settings.json", "{\"hooks\": {}, \"theme\": \"GitHub\"}"}}},
        {AgentKind::aider, {{".zshrc", "export A=1\n"}}, "aider", {{".zshrc", "export A=1\n\n"}}},
        {AgentKind::hermes,
         {{".hermes/config.yaml", "model: x\nhooks: {}\n"}},
         nullptr,
         {{".hermes/shell-hooks-allowlist.json", "{\"approvals\": []}"}}},
        {AgentKind::openCode, {{".config/opencode/opencode.json", "{}"}}, "opencode"},
        {AgentKind::cline,
         {{".bashrc", "alias ll='ls -l'"}},
         "cline",
         {{".bashrc", "alias ll='ls -l'\n"}}},
        {AgentKind::pi, {{".pi/agent/settings.json", "{}"}}},
    };
}

// Seeds the home with the row's files and, when the row names a program, adds it so detection can
// find that agent.
void prepare(const TempHome& home, const AgentSetup& setup) {
    home.reset(setup.userFiles);
    if (setup.program)
        home.addProgram(setup.program);
}

// Per setup: after a first real install the state must be installed; a dry run and a second real
// install must then return equal results and leave the snapshot equal to the one taken after the
// first install.
TEST(HookInstaller, InstallingTwiceEqualsInstallingOnce) {
    for (const auto& setup : setups()) {
        SCOPED_TRACE(setup.agent.rawValue());
        TempHome home;
        prepare(home, setup);
        HookInstaller installer(V, home.home(), home.host());
        EXPECT_NE(installer.installState(setup.agent), HookInstallState::installed);
        installer.install(setup.agent, false);
        const auto once = home.snapshot();
        EXPECT_EQ(installer.installState(setup.agent), HookInstallState::installed);

        // The dry run goes first, so it sees the same files the real second install sees; equal
        // results mean the dry run predicts the real outcome.
        const auto dry = installer.install(setup.agent, true);
        const auto again = installer.install(setup.agent, false);
        EXPECT_EQ(dry, again);
        EXPECT_EQ(home.snapshot(), once);
        EXPECT_EQ(installer.installState(setup.agent), HookInstallState::installed);
    }
}

// Per setup: an uninstall dry run must leave the installed files untouched and return what the
// real uninstall then returns; afterwards the home must hold the user's files overlaid with the
// row's residue, and the state must be notInstalled.
TEST(HookInstaller, InstallThenUninstallRestoresTheUsersContent) {
    for (const auto& setup : setups()) {
        SCOPED_TRACE(setup.agent.rawValue());
        TempHome home;
        prepare(home, setup);
        HookInstaller installer(V, home.home(), home.host());
        installer.install(setup.agent, false);
        const auto installed = home.snapshot();
        const auto dry = installer.uninstall(setup.agent, true);
        EXPECT_EQ(home.snapshot(), installed) << "the dry run changed files";
        EXPECT_EQ(installer.uninstall(setup.agent, false), dry);

        // Residue entries add or replace paths: for geminiCLI the user's settings.json text is
        // replaced by the version with an empty hooks object, and for hermes an allowlist file the
        // user never had is added.
        Files expected = setup.userFiles;
        for (const auto& [path, content] : setup.leftAfterUninstall)
            expected[path] = content;
        testing::expectFiles(home, expected);
        EXPECT_EQ(installer.installState(setup.agent), HookInstallState::notInstalled);
    }
}

// An empty home finds nothing; then six agents are made present in an order unlike the
// catalogue's, and the result must come back in catalogue order, with openCode, codex and
// geminiCLI absent.
TEST(HookInstaller, DetectsAgentsInCatalogueOrder) {
    TempHome home;
    EXPECT_TRUE(HookInstaller::detectedAgents(home.home(), home.host()).empty());
    home.makeFolder(".pi");
    // A regular file named .claude, not only a folder, makes the agent present.
    home.write(".claude", "a plain file counts");
    home.addProgram("cline");
    // aider is still expected in the result even though its program is not on PATH.
    home.addProgram("aider", /*onPath=*/false);
    home.makeFolder(".hermes");
    home.addCursorInstallFolder();
    // A configuration folder does not make OpenCode present; only its program does.
    home.makeFolder(".config/opencode");
    // pi was set up first yet comes last, so the order comes from the catalogue, not from the
    // order of discovery.
    const std::vector<AgentKind> expected{AgentKind::claudeCode, AgentKind::cursor,
                                          AgentKind::aider,      AgentKind::hermes,
                                          AgentKind::cline,      AgentKind::pi};
    EXPECT_EQ(HookInstaller::detectedAgents(home.home(), home.host()), expected);
}

// integration(kind) must return the entry for that very kind, which keeps the table aligned with
// AgentKind::allCases(); the paths show that aider and cline share .zshrc and that openCode's path
// is its plugin file.
TEST(HookInstaller, TableFollowsTheCatalogue) {
    TempHome home;
    HookInstaller installer(V, home.home(), home.host());
    for (const auto& kind : AgentKind::allCases())
        EXPECT_EQ(integration(kind).agent, kind);
    EXPECT_EQ(installer.configPath(AgentKind::aider), home.path(".zshrc"));
    EXPECT_EQ(installer.configPath(AgentKind::cline), home.path(".zshrc"));
    EXPECT_EQ(installer.configPath(AgentKind::openCode),
              home.path(".config/opencode/plugins/velantrix.ts"));
    EXPECT_EQ(installer.configPath(AgentKind::hermes), home.path(".hermes/config.yaml"));
}

// In an empty home, uninstall for each agent except hermes reports nothing to remove with an
// (unchanged) diff, and no file or folder may appear.
TEST(HookInstaller, UninstallOfAbsentFilesSaysNothingToRemove) {
    TempHome home;
    HookInstaller installer(V, home.home(), home.host());
    for (const auto& kind : AgentKind::allCases()) {
        if (kind == AgentKind::hermes)
            continue;
        EXPECT_EQ(installer.uninstall(kind, false),
                  (HookInstallResult{"nothing to remove", "(unchanged)"}))
            << kind.rawValue();
    }
    EXPECT_TRUE(home.snapshot().empty());
}

// openCode plugin rows: a new file is written, an identical file is left alone, a file that
// differs only by a trailing line feed is rewritten to the exact source, and uninstall deletes the
// file.
TEST(FilePlugins, OpenCodePluginTable) {
    auto install = [](const HookContext& c, bool dry) {
        return integration(AgentKind::openCode).install(c, dry);
    };
    const std::string file = ".config/opencode/plugins/velantrix.ts";
    const std::string source = OpenCodeIntegration::pluginSource(V);
    const testing::HookCase rows[] = {
        {"new plugin",
         install,
         {},
         "wrote OpenCode plugin",
         "+ {home}/.config/opencode/plugins/velantrix.ts\n" + source,
         {{file, source}}},
        {"same text",
         install,
         {{file, source}},
         "already installed",
         "(unchanged)",
         {{file, source}}},
        {"trailing line feed is rewritten",
         install,
         {{file, source + "\n"}},
         "wrote OpenCode plugin",
         "~ {home}/.config/opencode/plugins/velantrix.ts (rewritten to canonical content)\n" +
             source,
         {{file, source}}},
        {"uninstall",
         [](const HookContext& c, bool dry) {
             return integration(AgentKind::openCode).uninstall(c, dry);
         },
         {{file, source}},
         "removed plugin file",
         "- {home}/.config/opencode/plugins/velantrix.ts",
         {}},
    };
    for (const auto& row : rows)
        runHookCase(row);

    // installState is looser than install's equality check: the trailing-line-feed file counts as
    // installed, and a plugin for another tool path counts as modifiedExternally.
    TempHome home;
    const auto context = home.context();
    home.write(file, source + "\n");
    EXPECT_EQ(integration(AgentKind::openCode).installState(context), HookInstallState::installed);
    home.write(file, OpenCodeIntegration::pluginSource("/opt/old/velantrix"));
    EXPECT_EQ(integration(AgentKind::openCode).installState(context),
              HookInstallState::modifiedExternally);
    // Without the lower-case word, the file is not recognised as this system's.
    home.write(file, OpenCodeIntegration::pluginSource("/opt/keepawake"));
    EXPECT_EQ(integration(AgentKind::openCode).installState(context),
              HookInstallState::notInstalled);
}

// The plugin path follows host.configHome only when it is absolute; unset, empty and relative
// values fall back to .config under the home. Each case runs the full cycle: notInstalled, an
// install writing the source there, installed, a second install reporting already installed, and
// an uninstall deleting that same file.
TEST(FilePlugins, OpenCodesPluginGoesWhereOpenCodeReadsItUnderXdgConfigHome) {
    TempHome home;
    home.addProgram("opencode");
    const std::string xdg = home.root() + "/xdg-config";
    const std::string homes = home.path(".config/opencode/plugins/velantrix.ts");
    struct Case {
        const char* what;
        std::optional<std::string> configHome;
        std::string plugin;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME set", xdg, xdg + "/opencode/plugins/velantrix.ts"},
        {"unset", std::nullopt, homes},
        {"empty", "", homes},
        {"relative, so no place of its own", "xdg-config", homes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of the host with only configHome changed, so each case gets its own installer
        // while the home is shared.
        HookHost host = home.host();
        host.configHome = c.configHome;
        const HookInstaller installer(V, home.home(), host);
        EXPECT_EQ(installer.configPath(AgentKind::openCode), c.plugin);
        EXPECT_EQ(installer.installState(AgentKind::openCode), HookInstallState::notInstalled);
        // The diff is "+ ", the chosen path and a line feed, followed by the whole plugin source.
        EXPECT_EQ(installer.install(AgentKind::openCode, false).diff,
                  "+ " + c.plugin + "\n" + OpenCodeIntegration::pluginSource(V));
        EXPECT_EQ(testing::readFile(c.plugin), OpenCodeIntegration::pluginSource(V));
        EXPECT_EQ(installer.installState(AgentKind::openCode), HookInstallState::installed);
        EXPECT_EQ(installer.install(AgentKind::openCode, false).summary, "already installed");
        EXPECT_EQ(installer.uninstall(AgentKind::openCode, false).diff, "- " + c.plugin);
        EXPECT_FALSE(std::filesystem::exists(c.plugin));
        EXPECT_EQ(installer.installState(AgentKind::openCode), HookInstallState::notInstalled);
    }
}

// Pins the whole openCode plugin text: on session.created it runs the tool's acquire with the
// session id and --tool opencode.
TEST(FilePlugins, SourcesEmbedTheToolPath) {
    EXPECT_EQ(OpenCodeIntegration::pluginSource("/usr/local/bin/velantrix"),
              "export const Velantrix = async ({ $ }) => {\n"
              "  return {\n"
              "    event: async ({ event }) => {\n"
              "      if (event.type === \"session.created\") await $`\"/usr/local/bin/velantrix\" "
              "acquire ${event.properties.info.id} --tool opencode`\n"
              "    }\n"
              "  }\n"
              "}");
    // Backslash, backtick, dollar and double quote in the path each gain a backslash in front,
    // keeping the path inside its quotes in the template.
    const std::string odd = OpenCodeIntegration::pluginSource("/a\\b`c$d\"e/velantrix");
    EXPECT_NE(odd.find("$`\"/a\\\\b\\`c\\$d\\\"e/velantrix\" acquire"), std::string::npos) << odd;

    // The pi extension passes the path to execFileSync as a string literal in which each slash
    // becomes \/ and a double quote becomes \"; the checks cover the header up to the blank line
    // before export, the acquire call with pid and ttl, and the closing release call.
    const std::string pi = PiIntegration::extensionSource("/usr/local/bin/velantrix");
    EXPECT_EQ(pi.substr(0, pi.find("\n\nexport")),
              "import { execFileSync } from \"node:child_process\"\n\nfunction run(args) {\n"
              "  try { execFileSync(\"\\/usr\\/local\\/bin\\/velantrix\", args, { stdio: "
              "\"ignore\" }) } catch (_) {}\n}");
    EXPECT_NE(pi.find("    run([\"acquire\", id(ctx), \"--tool\", \"pi\", \"--pid\", "
                      "String(process.pid), \"--ttl\", \"14400\"]))\n"),
              std::string::npos);
    EXPECT_TRUE(pi.ends_with("\"--tool\", \"pi\"]))\n}"));
    EXPECT_NE(PiIntegration::extensionSource("/x/\"q\"").find("execFileSync(\"\\/x\\/\\\"q\\\"\""),
              std::string::npos);
}

// agentsToMigrate returns the agents whose state is installed or modifiedExternally, in the order
// given. It does so only when the stored build is absent or differs from the current one and the
// boolean argument is false. In these cases notInstalled and configUnreadable agents are left out.
TEST(HookMigration, MigratesOncePerBuild) {
    const std::vector<std::pair<AgentKind, HookInstallState>> states{
        {AgentKind::pi, HookInstallState::modifiedExternally},
        {AgentKind::claudeCode, HookInstallState::installed},
        {AgentKind::codex, HookInstallState::notInstalled},
        {AgentKind::cursor, HookInstallState::configUnreadable},
    };
    const std::vector<AgentKind> both{AgentKind::pi, AgentKind::claudeCode};
    EXPECT_EQ(HookMigration::agentsToMigrate(std::nullopt, "42", false, states), both);
    EXPECT_EQ(HookMigration::agentsToMigrate("41", "42", false, states), both);
    EXPECT_TRUE(HookMigration::agentsToMigrate("42", "42", false, states).empty());
    EXPECT_TRUE(HookMigration::agentsToMigrate("41", "42", true, states).empty());
    // Pins the name of the key under which the last build is stored.
    EXPECT_EQ(HookMigration::lastBuildKey, "HookMigration.lastBuild");
}

// name trims surrounding whitespace and falls back to my-agent when nothing is left. slug
// lower-cases the text, turns each run of characters outside a–z and 0–9 into one hyphen, drops
// outer hyphens, and falls back to my-agent when empty. The Unicode rows show lower-casing comes
// before this filtering: the Kelvin sign becomes k, and İ becomes i followed by a hyphen.
TEST(ManualHookSnippet, NamesAndSlugs) {
    const std::tuple<std::string, std::string, std::string> rows[] = {
        {"My Agent", "My Agent", "my-agent"},
        {"  Caf\u00e9-Bot 2  ", "Caf\u00e9-Bot 2", "caf-bot-2"},
        {"***", "***", "my-agent"},
        {"", "my-agent", "my-agent"},
        {" \t\n", "my-agent", "my-agent"},
        {"GPT__Engineer", "GPT__Engineer", "gpt-engineer"},
        {"x", "x", "x"},
        {"\u0130stanbul", "\u0130stanbul", "i-stanbul"},
        {"\u212Aelvin", "\u212Aelvin", "kelvin"},
    };
    for (const auto& [typed, name, slug] : rows) {
        const ManualHookSnippet snippet(typed);
        EXPECT_EQ(snippet.name, name) << typed;
        EXPECT_EQ(snippet.slug, slug) << typed;
    }
    // Snippets built from texts that differ only by surrounding spaces compare equal.
    EXPECT_EQ(ManualHookSnippet("  Aider X "), ManualHookSnippet("Aider X"));
}

// acquireLine and releaseLine use the slug as the tool and a quoted $SESSION_ID; holdCommand puts
// the display name in its reason; the wrapper runs the agent with "$@", keeps its exit status,
// releases, then exits with that status.
TEST(ManualHookSnippet, Texts) {
    const ManualHookSnippet snippet("My Agent");
    EXPECT_EQ(snippet.acquireLine(), "velantrix acquire \"$SESSION_ID\" --tool my-agent");
    EXPECT_EQ(snippet.releaseLine(), "velantrix release \"$SESSION_ID\" --tool my-agent");
    EXPECT_EQ(snippet.holdCommand(),
              "velantrix hold --for 2h --pid $$ --reason \"My Agent session\"");
    // Both velantrix calls in the wrapper read from /dev/null, and $$, the shell's own process id,
    // serves as both session id and pid.
    EXPECT_EQ(
        snippet.wrapperScript(),
        "#!/bin/sh\n# Keep your computer awake while My Agent runs, then let it sleep again.\n"
        "velantrix acquire $$ --tool my-agent --pid $$ </dev/null\n"
        "<your-agent-command> \"$@\"\nstatus=$?\n"
        "velantrix release $$ --tool my-agent </dev/null\nexit $status");
}

// The wrapper a user copies, with a program in place of the placeholder, run by sh with a stub
// velantrix on PATH.
TEST(ManualHookSnippet, WrapperLeavesPipedInputToTheAgentAndTiesTheHoldToItself) {
    TempHome home;
    std::string script = ManualHookSnippet("My Agent").wrapperScript();
    const std::string placeholder = "<your-agent-command>";
    // Swaps the placeholder for the program name that runWrapper is given below.
    script.replace(script.find(placeholder), placeholder.size(), "my-agent-cli");
    const std::string path = home.write("my-agent-velantrix", script);
    const auto run = testing::runWrapper(home, "sh", path, home.root() + "/path-bin/velantrix",
                                         "my-agent-cli", "'two words' ''");

    // Both arguments reach the program intact, the empty one included; the piped line reaches the
    // program rather than velantrix; and status 3 is carried through.
    EXPECT_EQ(run.output, "<two words>\n<>\ninput=piped line\nstatus=3\n");
    // Each velantrix call sees empty input, and acquire carries --pid, tying the hold to the
    // wrapper's own process.
    EXPECT_EQ(run.calls,
              "[acquire][$$][--tool][my-agent][--pid][$$] input=\n"
              "[release][$$][--tool][my-agent] input=\n");
}

}  // namespace
}  // namespace velantrix
