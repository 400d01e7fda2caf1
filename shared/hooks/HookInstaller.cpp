#include "shared/hooks/HookInstaller.hpp"

#include "shared/hooks/AgentIntegrations.hpp"

namespace velantrix {

namespace {

const HookInstallResult nothingToRemove{"nothing to remove", "(unchanged)"};

}  // namespace

HookInstaller::HookInstaller(std::string cliPath, std::string homeRoot, HookHost host)
    : context_{std::move(cliPath), std::move(homeRoot), std::move(host)} {}

HookInstallResult HookInstaller::install(AgentKind agent, bool dryRun) const {
    const auto& target = integration(agent);
    if (!target.isInstalled(context_))
        throw HookSkipReason::notInstalled();
    return target.install(context_, dryRun);
}

HookInstallResult HookInstaller::uninstall(AgentKind agent, bool dryRun) const {
    return integration(agent).uninstall(context_, dryRun);
}

std::string HookInstaller::configPath(AgentKind agent) const {
    return integration(agent).configPath(context_);
}

HookInstallState HookInstaller::installState(AgentKind agent) const {
    return integration(agent).installState(context_);
}

std::vector<AgentKind> HookInstaller::detectedAgents(const std::string& homeRoot,
                                                     const HookHost& host) {
    const HookContext context{"", homeRoot, host};
    std::vector<AgentKind> found;
    for (const auto& kind : AgentKind::allCases())
        if (integration(kind).isInstalled(context))
            found.push_back(kind);
    return found;
}

bool HookInstaller::supportsMCP(AgentKind agent) const {
    return integration(agent).mcpServer(context_).has_value();
}

HookInstallResult HookInstaller::installMCP(AgentKind agent, bool dryRun) const {
    const auto shape = integration(agent).mcpServer(context_);
    if (!shape)
        throw HookSkipReason::unsupportedHere("MCP not supported for " + agent.rawValue());
    return shape->install(dryRun);
}

HookInstallResult HookInstaller::uninstallMCP(AgentKind agent, bool dryRun) const {
    const auto shape = integration(agent).mcpServer(context_);
    return shape ? shape->uninstall(dryRun) : nothingToRemove;
}

HookInstallState HookInstaller::mcpState(AgentKind agent) const {
    const auto shape = integration(agent).mcpServer(context_);
    return shape ? shape->installState() : HookInstallState::notInstalled;
}

bool HookInstaller::supportsBackgroundShell(AgentKind agent) const {
    return integration(agent).backgroundBashHook(context_).has_value();
}

HookInstallResult HookInstaller::installBackgroundShell(AgentKind agent, bool dryRun) const {
    const auto shape = integration(agent).backgroundBashHook(context_);
    if (!shape)
        throw HookSkipReason::unsupportedHere("Background-shell keep-awake not supported for " +
                                              agent.rawValue());
    return shape->install(dryRun);
}

HookInstallResult HookInstaller::uninstallBackgroundShell(AgentKind agent, bool dryRun) const {
    const auto shape = integration(agent).backgroundBashHook(context_);
    return shape ? shape->uninstall(dryRun) : nothingToRemove;
}

HookInstallState HookInstaller::backgroundShellState(AgentKind agent) const {
    const auto shape = integration(agent).backgroundBashHook(context_);
    return shape ? shape->installState() : HookInstallState::notInstalled;
}

}  // namespace velantrix
