#include "shared/hooks/HookGroups.hpp"

#include <algorithm>
#include <vector>

#include "shared/hooks/HookFiles.hpp"

namespace velantrix::hookgroups {

bool holdsOwnHandler(const Json& group, HandlerTest own) {
    const auto handlers = hookfiles::objectListAt(group, "hooks");
    return handlers && std::any_of(handlers->begin(), handlers->end(), own);
}

void removeOwnHandlers(Json& hooks, const std::string& event, HandlerTest own,
                       bool dropOwnFlatGroups) {
    auto groups = hookfiles::objectListAt(hooks, event);
    if (!groups)
        return;
    Json kept = Json::array();
    for (auto& group : *groups) {
        const auto handlers = hookfiles::objectListAt(group, "hooks");
        if (!handlers) {
            const auto command = group.find("command");
            const bool ownFlat = dropOwnFlatGroups && command != group.end() &&
                                 hookfiles::isOwnHookCommand(&*command);
            if (!ownFlat)
                kept.push_back(group);
            continue;
        }
        if (!std::any_of(handlers->begin(), handlers->end(), own)) {
            kept.push_back(group);
            continue;
        }
        Json remaining = Json::array();
        for (const auto& handler : *handlers)
            if (!own(handler))
                remaining.push_back(handler);
        if (!remaining.empty()) {
            group["hooks"] = std::move(remaining);
            kept.push_back(group);
        }
    }
    if (kept.empty())
        hooks.erase(event);
    else
        hooks[event] = std::move(kept);
}

void removeOwnHandlersEverywhere(Json& hooks, HandlerTest own, bool dropOwnFlatGroups) {
    std::vector<std::string> events;
    for (const auto& [event, value] : hooks.items())
        events.push_back(event);
    for (const auto& event : events)
        removeOwnHandlers(hooks, event, own, dropOwnFlatGroups);
}

bool anyGroup(const Json& hooks, bool (*ownGroup)(const Json& group)) {
    for (const auto& [event, value] : hooks.items()) {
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
