#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/hooks/HookTypes.hpp"
#include "shared/model/AgentKind.hpp"

namespace velantrix {

// Which agents to re-install after an update: once per build, unless suppressed, every agent
// whose hooks are installed or were changed by hand.
struct HookMigration {
    static constexpr std::string_view lastBuildKey = "HookMigration.lastBuild";

    static std::vector<AgentKind> agentsToMigrate(
        const std::optional<std::string>& lastBuild, const std::string& currentBuild, bool suppress,
        const std::vector<std::pair<AgentKind, HookInstallState>>& states);
};

}  // namespace velantrix
