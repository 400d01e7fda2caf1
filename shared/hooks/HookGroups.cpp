/*
 * Edits and queries an event table in which each event maps to a list of groups, and each group
 * carries a "hooks" list of handlers. Callers pass a function that tells their own handlers apart
 * from everyone else's. removeOwnHandlers rebuilds one event's list: untouched groups move across
 * as they are and mixed groups are trimmed. removeOwnHandlersEverywhere repeats this over a
 * snapshot of the event names. anyGroup scans every list-valued event, and wiredSummary builds the
 * result text that installers report.
 */
#include "shared/hooks/HookGroups.hpp"

#include <algorithm>
#include <vector>

#include "shared/hooks/HookFiles.hpp"
#include "shared/model/Json.hpp"

namespace velantrix::hookgroups {

bool holdsOwnHandler(const Json& group, HandlerTest own) {
    const Json* handlers = hookfiles::listAt(group, "hooks");
    // A group without a "hooks" list counts as holding no own handler.
    return handlers != nullptr && std::any_of(handlers->begin(), handlers->end(), own);
}

void removeOwnHandlers(Json& hooks, const std::string& event, HandlerTest own,
                       bool dropOwnFlatGroups) {
    Json* groups = hookfiles::listAt(hooks, event);
    if (groups == nullptr)
        return;
    // Kept groups move into a fresh array in their original order, and the whole list is replaced
    // once at the end.
    Json kept = Json::array();
    for (auto& group : *groups) {
        Json* handlers = hookfiles::listAt(group, "hooks");
        if (handlers == nullptr) {
            // A group without a handler list is dropped only when the caller asks for it and its
            // flat "command" is recognised as own.
            const bool ownFlat =
                dropOwnFlatGroups && hookfiles::isOwnHookCommand(json::find(group, "command"));
            if (!ownFlat)
                kept.push_back(std::move(group));
            continue;
        }
        if (!std::any_of(handlers->begin(), handlers->end(), own)) {
            kept.push_back(std::move(group));
            continue;
        }
        // A mixed group keeps only the foreign handlers, so [own, A, own, B] becomes [A, B]. A
        // group left with no handlers is dropped rather than kept empty.
        Json remaining = Json::array();
        for (auto& handler : *handlers)
            if (!own(handler))
                remaining.push_back(std::move(handler));
        if (!remaining.empty()) {
            *handlers = std::move(remaining);
            kept.push_back(std::move(group));
        }
    }
    // An event whose list ends up empty is erased from the table rather than left as [].
    if (kept.empty())
        hooks.erase(event);
    else
        *groups = std::move(kept);
}

void removeOwnHandlersEverywhere(Json& hooks, HandlerTest own, bool dropOwnFlatGroups) {
    // The names are copied first because removeOwnHandlers may erase an event, which would break a
    // live iteration over hooks.items().
    std::vector<std::string> events;
    for (const auto& [event, value] : hooks.items())
        events.push_back(event);
    for (const auto& event : events)
        removeOwnHandlers(hooks, event, own, dropOwnFlatGroups);
}

bool anyGroup(const Json& hooks, bool (*ownGroup)(const Json& group)) {
    for (const auto& [event, value] : hooks.items()) {
        // Events whose value is not an array are skipped, and so are groups that are not objects,
        // so ownGroup only ever sees objects.
        if (!value.is_array())
            continue;
        for (const auto& group : value)
            if (group.is_object() && ownGroup(group))
                return true;
    }
    return false;
}

std::string wiredSummary(const std::string& startEvent,
                         const std::optional<std::string>& endEvent) {
    if (endEvent)
        return "wired " + startEvent + " acquire + " + *endEvent + " release hooks";
    return "wired " + startEvent + " hook (release via process-exit watcher)";
}

}  // namespace velantrix::hookgroups
