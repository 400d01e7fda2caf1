/*
 * Decides which agents get their hooks rewritten after an update, based on the last recorded
 * build, the current build, a suppress flag and each agent's install state.
 */
#include "shared/hooks/HookMigration.hpp"

namespace velantrix {

std::vector<AgentKind> HookMigration::agentsToMigrate(
    const std::optional<std::string>& lastBuild, const std::string& currentBuild, bool suppress,
    const std::vector<std::pair<AgentKind, HookInstallState>>& states) {
    // A matching build or suppression means no migration, and a missing lastBuild counts as a new
    // build. Otherwise only installed or hand-modified agents are returned, in the given order.
    if ((lastBuild && *lastBuild == currentBuild) || suppress)
        return {};
    std::vector<AgentKind> agents;
    for (const auto& [agent, state] : states)
        if (state == HookInstallState::installed || state == HookInstallState::modifiedExternally)
            agents.push_back(agent);
    return agents;
}

}  // namespace velantrix
