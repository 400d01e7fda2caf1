#pragma once

#include <string>
#include <vector>

#include "shared/hooks/AgentIntegration.hpp"
#include "shared/hooks/HookTypes.hpp"

namespace velantrix {

// The one entry point of hook installation: wires, inspects and removes the hooks of any of the
// nine agents by forwarding to the agent's integration. Does not log.
class HookInstaller {
  public:
    using InstallResult = HookInstallResult;
    using SkipReason = HookSkipReason;

    HookInstaller(std::string cliPath, std::string homeRoot, HookHost host = HookHost::current());

    const std::string& cliPath() const { return context_.cliPath; }
    const std::string& homeRoot() const { return context_.homeRoot; }
    const HookContext& context() const { return context_; }

    // Refuses an agent that is not present with SkipReason::notInstalled, before reading a file.
    InstallResult install(AgentKind agent, bool dryRun) const;
    // Goes ahead whether or not the agent is present; absent files stay absent.
    InstallResult uninstall(AgentKind agent, bool dryRun) const;
    std::string configPath(AgentKind agent) const;
    HookInstallState installState(AgentKind agent) const;

    // The present agents, in catalogue order.
    static std::vector<AgentKind> detectedAgents(const std::string& homeRoot,
                                                 const HookHost& host = HookHost::current());

    bool supportsMCP(AgentKind agent) const;
    InstallResult installMCP(AgentKind agent, bool dryRun) const;
    InstallResult uninstallMCP(AgentKind agent, bool dryRun) const;
    HookInstallState mcpState(AgentKind agent) const;

    bool supportsBackgroundShell(AgentKind agent) const;
    InstallResult installBackgroundShell(AgentKind agent, bool dryRun) const;
    InstallResult uninstallBackgroundShell(AgentKind agent, bool dryRun) const;
    HookInstallState backgroundShellState(AgentKind agent) const;

  private:
    HookContext context_;
};

}  // namespace velantrix
