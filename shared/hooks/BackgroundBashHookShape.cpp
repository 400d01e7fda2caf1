/*
 * Wires, rewires and checks one marked command handler under the PreToolUse event of a nested hook
 * table, inside a group that also carries a matcher. Install finds the first group holding this
 * system's handler, then replaces that handler and the group's matcher, or else appends a new
 * group. Uninstall strips own handlers from that event only. installState compares the own command
 * and the group's matcher with the expected ones. Reading, writing and diffing the file are left
 * to the hookfiles helpers, which all three methods reach through configPath.
 */
#include "shared/hooks/BackgroundBashHookShape.hpp"

#include <algorithm>

#include "shared/hooks/HookFiles.hpp"
#include "shared/hooks/HookGroups.hpp"

namespace velantrix {

namespace {

using hookfiles::isOwnHandler;
using hookfiles::Json;
using hookfiles::listAt;

// Install, uninstall and state all look up only this event, so other events in the same table are
// never touched here.
constexpr const char* kEvent = "PreToolUse";

bool isOwnGroup(const Json& group) {
    return hookgroups::holdsOwnHandler(group, isOwnHandler);
}

}  // namespace

std::string backgroundShellCommand(const std::string& tool, std::int64_t ttl,
                                   const std::string& cliPath) {
    // Only the CLI path is quoted; tool is pasted in as given, so it has to be a single shell word
    // already.
    return shellQuotedCLIPath(cliPath) + " acquire --tool " + tool + " --if-background --ttl " +
           std::to_string(ttl);
}

HookInstallResult BackgroundBashHookShape::install(bool dryRun) const {
    const std::string diff = hookfiles::installIntoHookTable(configPath, dryRun, [&](Json& hooks) {
        Json& groups = hookfiles::listForEdit(hooks, kEvent);
        // The _velantrix flag is written into every handler this shape creates, and it sits beside
        // the type and command.
        Json handler{{"type", "command"}, {"command", command}, {"_velantrix", true}};
        auto group = std::find_if(groups.begin(), groups.end(), isOwnGroup);
        // Rewriting the first own handler in place keeps the group's position and any foreign
        // handlers beside it. Only the matcher is refreshed on the group; the dereference relies
        // on isOwnGroup having picked a group that holds an own handler.
        if (group != groups.end()) {
            Json& handlers = *listAt(*group, "hooks");
            *std::find_if(handlers.begin(), handlers.end(), isOwnHandler) = std::move(handler);
            (*group)["matcher"] = matcher;
        } else {
            groups.push_back(
                Json{{"matcher", matcher}, {"hooks", Json::array({std::move(handler)})}});
        }
    });
    return {"wired PreToolUse(" + matcher + ") background-shell hook", diff};
}

HookInstallResult BackgroundBashHookShape::uninstall(bool dryRun) const {
    return hookfiles::cleanHookTable(configPath, dryRun, "removed background-shell hook",
                                     [](Json& hooks) {
                                         // Only PreToolUse is cleaned, so own handlers under other
                                         // events of the same table stay.
                                         hookgroups::removeOwnHandlers(hooks, kEvent, isOwnHandler,
                                                                       /*dropOwnFlatGroups=*/false);
                                     });
}

HookInstallState BackgroundBashHookShape::installState() const {
    const auto table = hookfiles::hookTableForState(configPath);
    // When reading the table yields a finished state instead of a document, that state is the
    // answer.
    if (const auto* answer = std::get_if<HookInstallState>(&table))
        return *answer;
    const Json* groups = listAt(std::get<Json>(table), kEvent);
    if (groups == nullptr)
        return HookInstallState::notInstalled;
    auto group = std::find_if(groups->begin(), groups->end(), isOwnGroup);
    if (group == groups->end())
        return HookInstallState::notInstalled;
    const Json& handlers = *listAt(*group, "hooks");
    // Only the first own handler of the first own group is compared; a handler without a string
    // command counts as not installed.
    const auto own = hookfiles::stringAt(
        *std::find_if(handlers.begin(), handlers.end(), isOwnHandler), "command");
    if (!own)
        return HookInstallState::notInstalled;
    // Either a differing command or a differing matcher means the entry was changed outside this
    // system.
    if (*own != command || hookfiles::stringAt(*group, "matcher") != matcher)
        return HookInstallState::modifiedExternally;
    return HookInstallState::installed;
}

}  // namespace velantrix
