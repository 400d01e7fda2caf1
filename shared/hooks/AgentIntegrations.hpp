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

// An integration whose install, uninstall and state are those of one mechanism value, built from
// the context on every call.
template <typename Mechanism>
class MechanismIntegration : public AgentIntegration {
  public:
    using AgentIntegration::AgentIntegration;
    virtual Mechanism mechanism(const HookContext& context) const = 0;

    HookInstallResult install(const HookContext& context, bool dryRun) const override {
        return mechanism(context).install(dryRun);
    }
    HookInstallResult uninstall(const HookContext& context, bool dryRun) const override {
        return mechanism(context).uninstall(dryRun);
    }
    HookInstallState installState(const HookContext& context) const override {
        return mechanism(context).installState();
    }
};

class ClaudeCodeIntegration : public MechanismIntegration<NestedJSONHookShape> {
  public:
    ClaudeCodeIntegration() : MechanismIntegration(AgentKind::claudeCode) {}
    static NestedJSONHookShape shape(const HookContext& context);
    NestedJSONHookShape mechanism(const HookContext& context) const override {
        return shape(context);
    }

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
    std::optional<MCPServerShape> mcpServer(const HookContext& context) const override;
    std::optional<BackgroundBashHookShape> backgroundBashHook(
        const HookContext& context) const override;
};

class CodexIntegration : public MechanismIntegration<CodexHookShape> {
  public:
    CodexIntegration() : MechanismIntegration(AgentKind::codex) {}
    static CodexHookShape shape(const HookContext& context);
    CodexHookShape mechanism(const HookContext& context) const override { return shape(context); }

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
};

class CursorIntegration : public MechanismIntegration<FlatJSONHookShape> {
  public:
    CursorIntegration() : MechanismIntegration(AgentKind::cursor) {}
    static FlatJSONHookShape shape(const HookContext& context);
    FlatJSONHookShape mechanism(const HookContext& context) const override {
        return shape(context);
    }

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
};

class GeminiCLIIntegration : public MechanismIntegration<NestedJSONHookShape> {
  public:
    GeminiCLIIntegration() : MechanismIntegration(AgentKind::geminiCLI) {}
    static NestedJSONHookShape shape(const HookContext& context);
    NestedJSONHookShape mechanism(const HookContext& context) const override {
        return shape(context);
    }

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
};

// Aider and Cline: a wrapper script and alias blocks, for the program of the agent's raw name.
class ShellWrapperIntegration : public MechanismIntegration<ShellWrapperHook> {
  public:
    using MechanismIntegration::MechanismIntegration;
    ShellWrapperHook mechanism(const HookContext& context) const override;

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
};

class AiderIntegration : public ShellWrapperIntegration {
  public:
    AiderIntegration() : ShellWrapperIntegration(AgentKind::aider) {}
};

class ClineIntegration : public ShellWrapperIntegration {
  public:
    ClineIntegration() : ShellWrapperIntegration(AgentKind::cline) {}
};

class OpenCodeIntegration : public MechanismIntegration<FilePlugin> {
  public:
    OpenCodeIntegration() : MechanismIntegration(AgentKind::openCode) {}
    // The plugin's source: acquires once per created session, keyed by the session's id.
    static std::string pluginSource(const std::string& cliPath);
    static FilePlugin plugin(const HookContext& context);
    FilePlugin mechanism(const HookContext& context) const override { return plugin(context); }

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
};

class PiIntegration : public MechanismIntegration<FilePlugin> {
  public:
    PiIntegration() : MechanismIntegration(AgentKind::pi) {}
    // The extension's source: acquires at each agent start, releases when it settles or the
    // session shuts down; runs the tool directly, ignoring its failures.
    static std::string extensionSource(const std::string& cliPath);
    static FilePlugin plugin(const HookContext& context);
    FilePlugin mechanism(const HookContext& context) const override { return plugin(context); }

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
};

// The integration of a kind (the table is indexed by the kind's catalogue position).
const AgentIntegration& integration(AgentKind kind);

}  // namespace velantrix
