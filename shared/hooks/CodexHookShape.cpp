/*
 * Keeps Codex's hooks.json in step with a list of event/command pairs, recognising this system's
 * handlers by their command text alone because no marker is written. handlerPairs builds the list
 * from acquire, an optional release and the extra handlers. Install upserts each pair into the
 * first group holding an own handler, then clears own handlers from obsolete events that no pair
 * still uses. installState rebuilds the same list and checks each command. Uninstall removes own
 * handlers from every event, and all file access goes through the hookfiles helpers.
 */
#include "shared/hooks/CodexHookShape.hpp"

#include <algorithm>

#include "shared/hooks/HookFiles.hpp"
#include "shared/hooks/HookGroups.hpp"
#include "shared/model/Json.hpp"

namespace velantrix {

namespace {

using hookfiles::Json;
using hookfiles::listAt;

// The verdict rests on the handler's command string alone, since Codex entries carry no ownership
// flag.
bool isOwnHandler(const Json& handler) {
    return hookfiles::isOwnHookCommand(json::find(handler, "command"));
}

bool isOwnGroup(const Json& group) {
    return hookgroups::holdsOwnHandler(group, isOwnHandler);
}

// With no own group, a fresh group with one handler is appended. An own group gets a handler
// appended if it has none. An own handler is rewritten only when its command differs, so a
// matching one is left untouched.
void upsert(Json& hooks, const std::string& event, const std::string& command) {
    Json& groups = hookfiles::listForEdit(hooks, event);
    auto group = std::find_if(groups.begin(), groups.end(), isOwnGroup);
    if (group == groups.end()) {
        groups.push_back(
            Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}});
        return;
    }
    Json& handlers = *listAt(*group, "hooks");
    auto own = std::find_if(handlers.begin(), handlers.end(), isOwnHandler);
    if (own == handlers.end()) {
        handlers.push_back(Json{{"type", "command"}, {"command", command}});
    } else if (hookfiles::stringAt(*own, "command") != command) {
        (*own)["type"] = "command";
        (*own)["command"] = command;
    }
}

// Returns the command of the first own handler in the first own group of the event, or nullopt
// when the event or an own group is missing.
std::optional<std::string> ownCommand(const Json& hooks, const std::string& event) {
    const Json* groups = listAt(hooks, event);
    if (groups == nullptr)
        return std::nullopt;
    auto group = std::find_if(groups->begin(), groups->end(), isOwnGroup);
    if (group == groups->end())
        return std::nullopt;
    const Json& handlers = *listAt(*group, "hooks");
    auto own = std::find_if(handlers.begin(), handlers.end(), isOwnHandler);
    return hookfiles::stringAt(*own, "command");
}

}  // namespace

std::vector<CodexHookShape::Handler> CodexHookShape::handlerPairs() const {
    // Example: acquire, release and two extras give four pairs in that order. A release event
    // without a release command, or the reverse, drops the release pair.
    std::vector<Handler> pairs{{acquireEvent, acquireCommand}};
    if (releaseEvent && releaseCommand)
        pairs.push_back({*releaseEvent, *releaseCommand});
    pairs.insert(pairs.end(), extraHandlers.begin(), extraHandlers.end());
    return pairs;
}

HookInstallResult CodexHookShape::install(bool dryRun) const {
    const auto pairs = handlerPairs();
    const std::string diff = hookfiles::installIntoHookTable(configPath, dryRun, [&](Json& hooks) {
        for (const auto& pair : pairs)
            upsert(hooks, pair.event, pair.command);
        // An obsolete event that some pair still names is skipped, because upsert has just written
        // to it. For any other, own handlers are removed so none are left under an unused event.
        for (const auto& obsolete : obsoleteEvents) {
            const bool hooked = std::any_of(pairs.begin(), pairs.end(), [&](const Handler& pair) {
                return pair.event == obsolete;
            });
            if (!hooked)
                hookgroups::removeOwnHandlers(hooks, obsolete, isOwnHandler, false);
        }
    });

    std::string summary = hookgroups::wiredSummary(acquireEvent, releaseEvent);
    if (!extraHandlers.empty()) {
        // Example: two extras add " plus 2 sub-agent hooks"; one adds " plus 1 sub-agent hook".
        summary += " plus " + std::to_string(extraHandlers.size()) + " sub-agent hook";
        if (extraHandlers.size() != 1)
            summary += "s";
    }
    summary += "; ";
    // The hint turns plural once two or more pairs are written, for example acquire together with
    // release.
    summary +=
        pairs.size() < 2 ? "trust it in Codex with /hooks" : "trust each in Codex with /hooks";
    return {summary, diff};
}

HookInstallResult CodexHookShape::uninstall(bool dryRun) const {
    return hookfiles::cleanHookTable(
        configPath, dryRun, "removed Codex hook entries", [](Json& hooks) {
            // Uninstall does not consult the pairs: own handlers go from every event in the table.
            hookgroups::removeOwnHandlersEverywhere(hooks, isOwnHandler,
                                                    /*dropOwnFlatGroups=*/false);
        });
}

HookInstallState CodexHookShape::installState() const {
    const auto table = hookfiles::hookTableForState(configPath);
    if (const auto* answer = std::get_if<HookInstallState>(&table))
        return *answer;
    const Json& hooks = std::get<Json>(table);
    // anyOwn decides how a missing or different command reads: with some own group present it is a
    // change from outside, and with none the hooks were never installed.
    const bool anyOwn = hookgroups::anyGroup(hooks, isOwnGroup);
    const auto pairs = handlerPairs();
    for (const auto& pair : pairs) {
        const auto command = ownCommand(hooks, pair.event);
        if (!command || *command != pair.command)
            return anyOwn ? HookInstallState::modifiedExternally : HookInstallState::notInstalled;
    }
    for (const auto& obsolete : obsoleteEvents) {
        const bool hooked = std::any_of(pairs.begin(), pairs.end(), [&](const Handler& pair) {
            return pair.event == obsolete;
        });
        // An own handler still sitting under an obsolete event that no pair names means the table
        // is not what install leaves behind.
        if (!hooked && ownCommand(hooks, obsolete))
            return HookInstallState::modifiedExternally;
    }
    return HookInstallState::installed;
}

}  // namespace velantrix
