/*
 * Front door for hook installation: every public call looks up the agent's integration by kind and
 * forwards to it, passing the one HookContext built at construction (CLI path, home root, host
 * view). The optional MCP-server and background-shell shapes share three small templates. Through
 * them, install refuses with an unsupportedHere reason when the integration offers no shape, while
 * uninstall and state give harmless answers. detectedAgents is static and builds a throwaway
 * context with an empty CLI path to ask each integration whether its agent is present.
 */
#include "shared/hooks/HookInstaller.hpp"

#include "shared/hooks/AgentIntegrations.hpp"

namespace velantrix {

namespace {

// The optional MCP and background-shell shapes: install refuses without one, uninstall and
// state answer harmlessly.
template <typename Shape>
HookInstallResult installShape(const std::optional<Shape>& shape, bool dryRun,
                               const std::string& unsupported) {
    // The refusal is thrown rather than returned, so callers receive a HookSkipReason exception
    // carrying the given text.
    if (!shape)
        throw HookSkipReason::unsupportedHere(unsupported);
    return shape->install(dryRun);
}

template <typename Shape>
HookInstallResult uninstallShape(const std::optional<Shape>& shape, bool dryRun) {
    // Without a shape there is nothing to edit, so the result matches a no-op uninstall.
    return shape ? shape->uninstall(dryRun) : HookInstallResult{"nothing to remove", "(unchanged)"};
}

template <typename Shape>
HookInstallState shapeState(const std::optional<Shape>& shape) {
    // An unsupported shape reads as notInstalled, never as an error.
    return shape ? shape->installState() : HookInstallState::notInstalled;
}

}  // namespace

HookInstaller::HookInstaller(std::string cliPath, std::string homeRoot, HookHost host)
    : context_{std::move(cliPath), std::move(homeRoot), std::move(host)} {}

HookInstallResult HookInstaller::install(AgentKind agent, bool dryRun) const {
    const auto& target = integration(agent);
    // Presence is checked before the integration is asked to install, so an absent agent never has
    // configuration written for it.
    if (!target.isInstalled(context_))
        throw HookSkipReason::notInstalled();
    return target.install(context_, dryRun);
}

HookInstallResult HookInstaller::uninstall(AgentKind agent, bool dryRun) const {
    // There is no presence check here, so leftover configuration of an agent that is no longer
    // present can still be cleaned.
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
    // Agents are tested in the order allCases yields them, and the result keeps that order.
    for (const auto& kind : AgentKind::allCases())
        if (integration(kind).isInstalled(context))
            found.push_back(kind);
    return found;
}

bool HookInstaller::supportsMCP(AgentKind agent) const {
    // Support only means the integration returns an MCP shape for this context.
    return integration(agent).mcpServer(context_).has_value();
}

HookInstallResult HookInstaller::installMCP(AgentKind agent, bool dryRun) const {
    // The agent's raw value goes into the refusal text; an agent whose raw value is x yields "MCP
    // not supported for x".
    return installShape(integration(agent).mcpServer(context_), dryRun,
                        "MCP not supported for " + agent.rawValue());
}

HookInstallResult HookInstaller::uninstallMCP(AgentKind agent, bool dryRun) const {
    return uninstallShape(integration(agent).mcpServer(context_), dryRun);
}

HookInstallState HookInstaller::mcpState(AgentKind agent) const {
    return shapeState(integration(agent).mcpServer(context_));
}

bool HookInstaller::supportsBackgroundShell(AgentKind agent) const {
    return integration(agent).backgroundBashHook(context_).has_value();
}

HookInstallResult HookInstaller::installBackgroundShell(AgentKind agent, bool dryRun) const {
    return installShape(integration(agent).backgroundBashHook(context_), dryRun,
                        "Background-shell keep-awake not supported for " + agent.rawValue());
}

HookInstallResult HookInstaller::uninstallBackgroundShell(AgentKind agent, bool dryRun) const {
    return uninstallShape(integration(agent).backgroundBashHook(context_), dryRun);
}

HookInstallState HookInstaller::backgroundShellState(AgentKind agent) const {
    return shapeState(integration(agent).backgroundBashHook(context_));
}

}  // namespace velantrix
