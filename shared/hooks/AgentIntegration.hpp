#pragma once

#include <optional>

#include "shared/hooks/BackgroundBashHookShape.hpp"
#include "shared/hooks/HookTypes.hpp"
#include "shared/hooks/MCPServerShape.hpp"
#include "shared/model/AgentKind.hpp"

namespace velantrix {

// What every agent's integration offers: presence, the file it edits, install, uninstall and
// state of its hooks, and the optional MCP registration and background-shell hook. Install and
// uninstall with dryRun set report exactly what they would do and change nothing; they throw
// HookSkipReason or a file-system error.
class AgentIntegration {
  public:
    explicit AgentIntegration(AgentKind agent) : agent(agent) {}
    virtual ~AgentIntegration() = default;

    const AgentKind agent;

    virtual bool isInstalled(const HookContext& context) const = 0;
    virtual std::string configPath(const HookContext& context) const = 0;
    virtual HookInstallResult install(const HookContext& context, bool dryRun) const = 0;
    virtual HookInstallResult uninstall(const HookContext& context, bool dryRun) const = 0;
    virtual HookInstallState installState(const HookContext& context) const = 0;
    virtual std::optional<MCPServerShape> mcpServer(const HookContext&) const {
        return std::nullopt;
    }
    virtual std::optional<BackgroundBashHookShape> backgroundBashHook(const HookContext&) const {
        return std::nullopt;
    }
};

}  // namespace velantrix
