/*
 * Installs, removes and checks this tool's handlers in a hook table where each event holds groups
 * and each group holds a "hooks" list of handlers. install gives installIntoHookTable a closure
 * that upserts the acquire handler on the start event, the release handler on the end event if one
 * exists, and each extra handler. It then strips own handlers from obsolete events not otherwise
 * hooked. uninstall strips own handlers from every event, older flat groups included. installState
 * compares the first own command of each relevant event with the expected one.
 */
#include "shared/hooks/NestedJSONHookShape.hpp"

#include <algorithm>

#include "shared/hooks/HookFiles.hpp"
#include "shared/hooks/HookGroups.hpp"
#include "shared/model/Json.hpp"

namespace velantrix {

namespace {

using hookfiles::isOwnHandler;
using hookfiles::Json;
using hookfiles::listAt;

// A group is own when its "hooks" list holds an own handler or, without such a list, when its
// own flat "command" (the older form) is.
bool isOwnGroup(const Json& group) {
    if (listAt(group, "hooks") != nullptr)
        return hookgroups::holdsOwnHandler(group, isOwnHandler);
    return hookfiles::isOwnHookCommand(json::find(group, "command"));
}

Json makeHandler(const std::string& command) {
    return Json{{"type", "command"}, {"command", command}, {"_velantrix", true}};
}

void upsert(Json& hooks, const std::string& event, const std::string& command,
            const std::optional<std::string>& matcher) {
    Json& groups = hookfiles::listForEdit(hooks, event);
    Json handler = makeHandler(command);
    // Only the first own group of the event is reused; later own groups are left as they are.
    auto group = std::find_if(groups.begin(), groups.end(), isOwnGroup);
    // A group that also runs someone else's handlers keeps its matcher: ours leaves it for a
    // group of its own rather than change when theirs run.
    if (group != groups.end() && matcher && hookfiles::stringAt(*group, "matcher") != *matcher) {
        if (Json* handlers = listAt(*group, "hooks");
            handlers != nullptr && !std::all_of(handlers->begin(), handlers->end(), isOwnHandler)) {
            handlers->erase(std::remove_if(handlers->begin(), handlers->end(), isOwnHandler),
                            handlers->end());
            group = groups.end();
        }
    }
    if (group != groups.end()) {
        Json& handlers = hookfiles::listForEdit(*group, "hooks");
        auto own = std::find_if(handlers.begin(), handlers.end(), isOwnHandler);
        // The first own handler is replaced in place, keeping its position; any further own
        // handlers in the group remain.
        if (own != handlers.end())
            *own = std::move(handler);
        else
            handlers.push_back(std::move(handler));
        // With no matcher, the group's existing matcher, if any, is left unchanged.
        if (matcher)
            (*group)["matcher"] = *matcher;
    } else {
        // A new group is appended after all existing groups of the event.
        Json fresh{{"hooks", Json::array({std::move(handler)})}};
        if (matcher)
            fresh["matcher"] = *matcher;
        groups.push_back(std::move(fresh));
    }
}

// The command of the first own handler of an event: groups in order, handlers in order; an own
// handler without a text command ends the search in its group.
std::optional<std::string> ownCommand(const Json& hooks, const std::string& event) {
    const Json* groups = listAt(hooks, event);
    if (groups == nullptr)
        return std::nullopt;
    for (const auto& group : *groups) {
        const Json* handlers = listAt(group, "hooks");
        if (handlers == nullptr)
            continue;
        for (const auto& handler : *handlers) {
            if (!isOwnHandler(handler))
                continue;
            if (auto command = hookfiles::stringAt(handler, "command"))
                return command;
            // An own handler without a string command ends the search only within this group; the
            // next group is still searched.
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

HookInstallResult NestedJSONHookShape::install(bool dryRun) const {
    const std::string diff = hookfiles::installIntoHookTable(configPath, dryRun, [&](Json& hooks) {
        upsert(hooks, startEvent, acquireCommand, std::nullopt);
        if (endEvent)
            upsert(hooks, *endEvent, releaseCommand, std::nullopt);
        for (const auto& extra : extraHandlers)
            upsert(hooks, extra.event, extra.command, extra.matcher);
        for (const auto& obsolete : obsoleteEvents) {
            // An obsolete event that is still used as the start, end or an extra event is skipped,
            // so the handler just upserted there is not removed again.
            const bool hooked =
                obsolete == startEvent || (endEvent && obsolete == *endEvent) ||
                std::any_of(extraHandlers.begin(), extraHandlers.end(),
                            [&](const ExtraHandler& extra) { return extra.event == obsolete; });
            if (!hooked)
                hookgroups::removeOwnHandlers(hooks, obsolete, isOwnHandler, true);
        }
    });

    std::string summary = hookgroups::wiredSummary(startEvent, endEvent);
    if (!extraHandlers.empty()) {
        // Two extras append " (+ 2 lifecycle hooks)"; one extra appends " (+ 1 lifecycle hook)".
        summary += " (+ " + std::to_string(extraHandlers.size()) + " lifecycle hook";
        if (extraHandlers.size() != 1)
            summary += "s";
        summary += ")";
    }
    return {summary, diff};
}

HookInstallResult NestedJSONHookShape::uninstall(bool dryRun) const {
    // Every event of the table is cleaned, not only the configured ones, so handlers left on
    // events no longer used are removed too.
    return hookfiles::cleanHookTable(configPath, dryRun, "removed hook entries", [](Json& hooks) {
        hookgroups::removeOwnHandlersEverywhere(hooks, isOwnHandler, /*dropOwnFlatGroups=*/true);
    });
}

HookInstallState NestedJSONHookShape::installState(const Json& document) const {
    auto hooksIt = document.find("hooks");
    // A missing, empty or non-object hooks value means nothing is installed.
    if (!document.is_object() || document.empty() || hooksIt == document.end() ||
        !hooksIt->is_object())
        return HookInstallState::notInstalled;
    const Json& hooks = *hooksIt;
    const bool anythingOwn = hookgroups::anyGroup(hooks, isOwnGroup);

    const auto start = ownCommand(hooks, startEvent);
    // With no own start handler, an own group anywhere else means a partial or hand-edited
    // install.
    if (!start)
        return anythingOwn ? HookInstallState::modifiedExternally : HookInstallState::notInstalled;
    const bool staleObsolete =
        std::any_of(obsoleteEvents.begin(), obsoleteEvents.end(),
                    [&](const std::string& event) { return ownCommand(hooks, event).has_value(); });
    const bool extrasDiffer =
        std::any_of(extraHandlers.begin(), extraHandlers.end(), [&](const ExtraHandler& extra) {
            // An extra differs when its event has no own command or its first own command is
            // another text. A single missing extra is enough to make the state modifiedExternally.
            return ownCommand(hooks, extra.event) != std::optional<std::string>(extra.command);
        });
    if (endEvent) {
        const auto end = ownCommand(hooks, *endEvent);
        // Both the acquire and release commands must match exactly, and a missing own end handler
        // also counts as modified.
        if (!end || *start != acquireCommand || *end != releaseCommand)
            return HookInstallState::modifiedExternally;
    } else if (*start != acquireCommand) {
        return HookInstallState::modifiedExternally;
    }
    return staleObsolete || extrasDiffer ? HookInstallState::modifiedExternally
                                         : HookInstallState::installed;
}

HookInstallState NestedJSONHookShape::installState() const {
    const auto read = hookfiles::readJSONObject(configPath);
    // When stateWithoutDocument yields a state for the read, it is returned without inspecting any
    // hook table.
    if (const auto early = hookfiles::stateWithoutDocument(read))
        return *early;
    return installState(read.object);
}

}  // namespace velantrix
