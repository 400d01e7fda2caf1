#pragma once

#include <string>

#include "shared/hooks/AgentIntegration.hpp"
#include "shared/hooks/CodexHookShape.hpp"
#include "shared/hooks/FilePlugin.hpp"
#include "shared/hooks/FlatJSONHookShape.hpp"
#include "shared/hooks/NestedJSONHookShape.hpp"
#include "shared/hooks/ShellWrapperHook.hpp"

// The integrations of the agents wired through a hook table, a plugin file or a shell wrapper
// (Hermes has its own file pair). Each knows how to tell that its agent is present, which file
// holds its hooks, and which mechanism wires them; the mechanism is rebuilt from the context on
// every call.
namespace velantrix {

class ClaudeCodeIntegration : public AgentIntegration {
  public:
    ClaudeCodeIntegration() : AgentIntegration(AgentKind::claudeCode) {}
    static NestedJSONHookShape shape(const HookContext& context);

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
    HookInstallResult install(const HookContext& context, bool dryRun) const override;
    HookInstallResult uninstall(const HookContext& context, bool dryRun) const override;
    HookInstallState installState(const HookContext& context) const override;
    std::optional<MCPServerShape> mcpServer(const HookContext& context) const override;
    std::optional<BackgroundBashHookShape> backgroundBashHook(
        const HookContext& context) const override;
};

class CodexIntegration : public AgentIntegration {
  public:
    CodexIntegration() : AgentIntegration(AgentKind::codex) {}
    static CodexHookShape shape(const HookContext& context);

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
    HookInstallResult install(const HookContext& context, bool dryRun) const override;
    HookInstallResult uninstall(const HookContext& context, bool dryRun) const override;
    HookInstallState installState(const HookContext& context) const override;
};

class CursorIntegration : public AgentIntegration {
  public:
    CursorIntegration() : AgentIntegration(AgentKind::cursor) {}
    static FlatJSONHookShape shape(const HookContext& context);

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
    HookInstallResult install(const HookContext& context, bool dryRun) const override;
    HookInstallResult uninstall(const HookContext& context, bool dryRun) const override;
    HookInstallState installState(const HookContext& context) const override;
};

class GeminiCLIIntegration : public AgentIntegration {
  public:
    GeminiCLIIntegration() : AgentIntegration(AgentKind::geminiCLI) {}
    static NestedJSONHookShape shape(const HookContext& context);

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
    HookInstallResult install(const HookContext& context, bool dryRun) const override;
    HookInstallResult uninstall(const HookContext& context, bool dryRun) const override;
    HookInstallState installState(const HookContext& context) const override;
};

// Aider and Cline: a wrapper script and alias blocks, for the program of the agent's raw name.
class ShellWrapperIntegration : public AgentIntegration {
  public:
    using AgentIntegration::AgentIntegration;
    ShellWrapperHook hook(const HookContext& context) const;

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
    HookInstallResult install(const HookContext& context, bool dryRun) const override;
    HookInstallResult uninstall(const HookContext& context, bool dryRun) const override;
    HookInstallState installState(const HookContext& context) const override;
};

class AiderIntegration : public ShellWrapperIntegration {
  public:
    AiderIntegration() : ShellWrapperIntegration(AgentKind::aider) {}
};

class ClineIntegration : public ShellWrapperIntegration {
  public:
    ClineIntegration() : ShellWrapperIntegration(AgentKind::cline) {}
};

class OpenCodeIntegration : public AgentIntegration {
  public:
    OpenCodeIntegration() : AgentIntegration(AgentKind::openCode) {}
    // The plugin's source: acquires once per created session, keyed by the session's id.
    static std::string pluginSource(const std::string& cliPath);
    static FilePlugin plugin(const HookContext& context);

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
    HookInstallResult install(const HookContext& context, bool dryRun) const override;
    HookInstallResult uninstall(const HookContext& context, bool dryRun) const override;
    HookInstallState installState(const HookContext& context) const override;
};

class PiIntegration : public AgentIntegration {
  public:
    PiIntegration() : AgentIntegration(AgentKind::pi) {}
    // The extension's source: acquires at each agent start, releases when it settles or the
    // session shuts down; runs the tool directly, ignoring its failures.
    static std::string extensionSource(const std::string& cliPath);
    static FilePlugin plugin(const HookContext& context);

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
    HookInstallResult install(const HookContext& context, bool dryRun) const override;
    HookInstallResult uninstall(const HookContext& context, bool dryRun) const override;
    HookInstallState installState(const HookContext& context) const override;
};

// The integration of a kind (the table is indexed by the kind's catalogue position).
const AgentIntegration& integration(AgentKind kind);

}  // namespace velantrix
