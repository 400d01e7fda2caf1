/*
 * Builds each supported agent's integration as data: a hook shape, shell wrapper or file plugin
 * that records the config path and the exact CLI commands, from which install, uninstall and state
 * are driven elsewhere. Each configPath is read back from that same description, so the file
 * reported and the file edited come from one place. Presence checks probe folders under the home
 * root, the PATH, or both. The integration function hands out one static instance per AgentKind.
 */
#include "shared/hooks/AgentIntegrations.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "shared/hooks/HermesIntegration.hpp"
#include "shared/hooks/HookFiles.hpp"
#include "shared/model/Json.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {

// Claude Code

NestedJSONHookShape ClaudeCodeIntegration::shape(const HookContext& context) {
    // Quoted once and reused in every command below, so a CLI path with spaces stays a single
    // shell word.
    const std::string cli = shellQuotedCLIPath(context.cliPath);
    // The variable is left for the shell that runs the hook to expand, giving acquire and release
    // the same session id.
    const std::string acquire = cli + " acquire $CLAUDE_CODE_SESSION_ID --tool claude-code";
    const std::string release = cli + " release $CLAUDE_CODE_SESSION_ID --tool claude-code";
    NestedJSONHookShape shape;
    shape.configPath = context.homeRoot + "/.claude/settings.json";
    shape.startEvent = "UserPromptSubmit";
    shape.endEvent = "Stop";
    shape.acquireCommand = acquire;
    shape.releaseCommand = release;
    // Notification and SessionEnd reuse the release command and SessionStart reuses acquire; only
    // Notification and SessionStart carry a third value, and the subagent commands pass no session
    // id.
    shape.extraHandlers = {
        {"Notification", release, "idle_prompt"},
        {"SubagentStart", cli + " acquire --tool claude-code --subagent", std::nullopt},
        {"SubagentStop", cli + " release --tool claude-code --subagent", std::nullopt},
        {"SessionEnd", release, std::nullopt},
        {"SessionStart", acquire, "clear"},
    };
    return shape;
}

bool ClaudeCodeIntegration::isInstalled(const HookContext& context) const {
    // Presence is judged by the ~/.claude folder, not by any executable.
    return hookfiles::fileExists(context.homeRoot + "/.claude");
}
std::string ClaudeCodeIntegration::configPath(const HookContext& context) const {
    // Builds the whole shape only to read its path, so this cannot drift from what install writes.
    return shape(context).configPath;
}
std::optional<MCPServerShape> ClaudeCodeIntegration::mcpServer(const HookContext& context) const {
    return MCPServerShape{context.homeRoot + "/.claude.json", "mcpServers", "velantrix",
                          mcpStdioEntry("claude-code", context.cliPath)};
}
std::optional<BackgroundBashHookShape> ClaudeCodeIntegration::backgroundBashHook(
    const HookContext& context) const {
    // Goes into the same settings.json as the main hooks, since it takes its path from configPath.
    return BackgroundBashHookShape{configPath(context), "Bash|Monitor",
                                   backgroundShellCommand("claude-code", 86400, context.cliPath)};
}

// Codex

CodexHookShape CodexIntegration::shape(const HookContext& context) {
    const std::string cli = shellQuotedCLIPath(context.cliPath);
    CodexHookShape shape;
    shape.configPath = context.homeRoot + "/.codex/hooks.json";
    shape.acquireEvent = "UserPromptSubmit";
    shape.acquireCommand = cli + " acquire --tool codex";
    shape.releaseEvent = "Stop";
    shape.releaseCommand = cli + " release --tool codex";
    shape.obsoleteEvents = {"SessionStart"};
    shape.extraHandlers = {{"SubagentStart", cli + " acquire --tool codex --subagent"},
                           {"SubagentStop", cli + " release --tool codex --subagent"}};
    return shape;
}

bool CodexIntegration::isInstalled(const HookContext& context) const {
    return hookfiles::fileExists(context.homeRoot + "/.codex");
}
std::string CodexIntegration::configPath(const HookContext& context) const {
    return shape(context).configPath;
}

// Cursor

FlatJSONHookShape CursorIntegration::shape(const HookContext& context) {
    const std::string cli = shellQuotedCLIPath(context.cliPath);
    FlatJSONHookShape shape;
    shape.configPath = context.homeRoot + "/.cursor/hooks.json";
    // Unlike the other agents, the Cursor acquire passes an explicit --ttl; the number goes into
    // the command unchanged.
    shape.entries = {{"beforeSubmitPrompt", cli + " acquire --tool cursor --ttl 3600"},
                     {"stop", cli + " release --tool cursor"}};
    // A new hooks.json starts from {"version": 1} before the entries are added.
    shape.baseDocument = hookfiles::Json{{"version", 1}};
    shape.installSummary = "wired beforeSubmitPrompt/stop hooks";
    shape.uninstallSummary = "removed Cursor hook entries";
    return shape;
}

namespace {

// An AppImage of Cursor ("Cursor-<version>-<arch>.AppImage", in any case) in the folder.
bool holdsCursorAppImage(const std::string& folder) {
    std::error_code error;
    // The error_code overloads never throw: a missing or unreadable folder sets error, the loop
    // stops and the result is false.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // Lowercased first, so "Cursor-1.2-x86_64.AppImage" becomes "cursor-1.2-x86_64.appimage",
        // which passes both tests below.
        const std::string name = text::lowercased(it->path().filename().string());
        if (name.starts_with("cursor") && name.ends_with(".appimage"))
            return true;
    }
    return false;
}

}  // namespace

bool CursorIntegration::isInstalled(const HookContext& context) const {
    const HookHost& host = context.host;
    // Four probes, tried in order and stopping at the first hit: the ~/.cursor folder, any listed
    // install folder, a cursor executable on PATH, then an AppImage in ~/Applications.
    return hookfiles::fileExists(context.homeRoot + "/.cursor") ||
           std::any_of(host.cursorInstallFolders.begin(), host.cursorInstallFolders.end(),
                       hookfiles::fileExists) ||
           hookfiles::isExecutableOnPath("cursor", host) ||
           holdsCursorAppImage(host.processHome + "/Applications");
}
std::string CursorIntegration::configPath(const HookContext& context) const {
    return shape(context).configPath;
}

// Gemini CLI

NestedJSONHookShape GeminiCLIIntegration::shape(const HookContext& context) {
    const std::string cli = shellQuotedCLIPath(context.cliPath);
    NestedJSONHookShape shape;
    shape.configPath = context.homeRoot + "/.gemini/settings.json";
    shape.startEvent = "SessionStart";
    shape.endEvent = "SessionEnd";
    shape.acquireCommand = cli + " acquire --tool gemini-cli";
    shape.releaseCommand = cli + " release --tool gemini-cli";
    return shape;
}

bool GeminiCLIIntegration::isInstalled(const HookContext& context) const {
    return hookfiles::fileExists(context.homeRoot + "/.gemini");
}
std::string GeminiCLIIntegration::configPath(const HookContext& context) const {
    return shape(context).configPath;
}

// Aider and Cline

ShellWrapperHook ShellWrapperIntegration::mechanism(const HookContext& context) const {
    // One mechanism serves both Aider and Cline; the agent's raw value names the command to wrap.
    return ShellWrapperHook{agent.rawValue(), context.cliPath, context.homeRoot,
                            context.host.loginShell};
}
bool ShellWrapperIntegration::isInstalled(const HookContext& context) const {
    return hookfiles::isExecutableOnPath(agent.rawValue(), context.host);
}
std::string ShellWrapperIntegration::configPath(const HookContext& context) const {
    return context.homeRoot + "/.zshrc";
}

// OpenCode

std::string OpenCodeIntegration::pluginSource(const std::string& cliPath) {
    // The path lands inside a double-quoted string within a JavaScript template literal, so
    // backslash, backtick, dollar and double quote are each prefixed with a backslash; "/a$b"
    // becomes "/a\$b".
    std::string escaped;
    for (char c : cliPath) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '`')
            escaped += "\\`";
        else if (c == '$')
            escaped += "\\$";
        else if (c == '"')
            escaped += "\\\"";
        else
            escaped += c;
    }
    // Only session.created triggers a call, and it runs acquire alone; the ${...} here is template
    // interpolation left for JavaScript, not part of the escaped path.
    return "export const Velantrix = async ({ $ }) => {\n"
           "  return {\n"
           "    event: async ({ event }) => {\n"
           "      if (event.type === \"session.created\") await $`\"" +
           escaped +
           "\" acquire ${event.properties.info.id} --tool opencode`\n"
           "    }\n"
           "  }\n"
           "}";
}

FilePlugin OpenCodeIntegration::plugin(const HookContext& context) {
    // OpenCode loads its global plugins from $XDG_CONFIG_HOME/opencode/plugins, or from the
    // home's .config when that is unset. An empty or relative value names no place of its own
    // (the rules of XDG say to ignore it), so the home's folder serves then too.
    const std::optional<std::string>& configHome = context.host.configHome;
    // For example, "/x" yields /x/opencode/plugins, while unset, "" or "x" all fall back to
    // <home>/.config/opencode/plugins.
    const std::string configRoot =
        configHome && configHome->starts_with('/') ? *configHome : context.homeRoot + "/.config";
    const std::string cliPath = context.cliPath;
    // The lambda captures a copy of the path, so the source can be produced later without the
    // context.
    return FilePlugin{configRoot + "/opencode/plugins", "velantrix.ts",
                      [cliPath] { return pluginSource(cliPath); }, "wrote OpenCode plugin"};
}

bool OpenCodeIntegration::isInstalled(const HookContext& context) const {
    return hookfiles::isExecutableOnPath("opencode", context.host);
}
std::string OpenCodeIntegration::configPath(const HookContext& context) const {
    return plugin(context).path();
}

// Pi

std::string PiIntegration::extensionSource(const std::string& cliPath) {
    // The path as a JSON string literal with every "/" written "\/".
    const std::string encoded = json::dumpEscapingSlashes(json::Json(cliPath));
    // A JSON string literal is also a valid JavaScript string, so the encoded path drops in
    // directly. execFileSync passes the arguments as an array without a shell, and the catch
    // swallows any failure. The session id falls back to the process id when no session file is
    // available.
    return "import { execFileSync } from \"node:child_process\"\n"
           "\n"
           "function run(args) {\n"
           "  try { execFileSync(" +
           encoded +
           ", args, { stdio: \"ignore\" }) } catch (_) {}\n"
           "}\n"
           "\n"
           "export default function (pi) {\n"
           "  const id = (ctx) => ctx?.sessionManager?.getSessionFile?.() ?? String(process.pid)\n"
           "  pi.on(\"agent_start\", async (_event, ctx) =>\n"
           "    run([\"acquire\", id(ctx), \"--tool\", \"pi\", \"--pid\", String(process.pid), "
           "\"--ttl\", \"14400\"]))\n"
           "  pi.on(\"agent_settled\", async (_event, ctx) => run([\"release\", id(ctx), "
           "\"--tool\", \"pi\"]))\n"
           "  pi.on(\"session_shutdown\", async (_event, ctx) => run([\"release\", id(ctx), "
           "\"--tool\", \"pi\"]))\n"
           "}";
}

FilePlugin PiIntegration::plugin(const HookContext& context) {
    const std::string cliPath = context.cliPath;
    return FilePlugin{context.homeRoot + "/.pi/agent/extensions", "velantrix.ts",
                      [cliPath] { return extensionSource(cliPath); }, "wrote Pi extension"};
}

bool PiIntegration::isInstalled(const HookContext& context) const {
    return hookfiles::fileExists(context.homeRoot + "/.pi");
}
std::string PiIntegration::configPath(const HookContext& context) const {
    return plugin(context).path();
}

const AgentIntegration& integration(AgentKind kind) {
    // Function-local statics are built on the first call and then live for the rest of the
    // program.
    static const ClaudeCodeIntegration claudeCode;
    static const CodexIntegration codex;
    static const CursorIntegration cursor;
    static const GeminiCLIIntegration gemini;
    static const AiderIntegration aider;
    static const HermesIntegration hermes;
    static const OpenCodeIntegration openCode;
    static const ClineIntegration cline;
    static const PiIntegration pi;
    // The order must match AgentKind's numbering, because the lookup below indexes by value.
    static const std::array<const AgentIntegration*, 9> table{
        &claudeCode, &codex, &cursor, &gemini, &aider, &hermes, &openCode, &cline, &pi};
    // For example, a kind whose value() is 2 returns the Cursor integration.
    return *table[static_cast<std::size_t>(kind.value())];
}

}  // namespace velantrix
