#include "shared/hooks/NestedJSONHookShape.hpp"

#include <algorithm>

#include "shared/hooks/HookFiles.hpp"

namespace velantrix {

namespace {

using hookfiles::isOwnHandler;
using hookfiles::Json;
using hookfiles::objectListAt;

// A group is own when its "hooks" list holds an own handler or, without such a list, when its
// own flat "command" (the older form) is.
bool isOwnGroup(const Json& group) {
    if (auto handlers = objectListAt(group, "hooks"))
        return std::any_of(handlers->begin(), handlers->end(), isOwnHandler);
    auto command = group.find("command");
    return command != group.end() && hookfiles::isOwnHookCommand(&*command);
}

Json makeHandler(const std::string& command) {
    return Json{{"type", "command"}, {"command", command}, {"_velantrix", true}};
}

void upsert(Json& hooks, const std::string& event, const std::string& command,
            const std::optional<std::string>& matcher) {
    Json groups = objectListAt(hooks, event).value_or(Json::array());
    const Json handler = makeHandler(command);
    auto group = std::find_if(groups.begin(), groups.end(), isOwnGroup);
    if (group != groups.end()) {
        Json handlers = objectListAt(*group, "hooks").value_or(Json::array());
        auto own = std::find_if(handlers.begin(), handlers.end(), isOwnHandler);
        if (own != handlers.end())
            *own = handler;
        else
            handlers.push_back(handler);
        (*group)["hooks"] = std::move(handlers);
        if (matcher)
            (*group)["matcher"] = *matcher;
    } else {
        Json fresh{{"hooks", Json::array({handler})}};
        if (matcher)
            fresh["matcher"] = *matcher;
        groups.push_back(std::move(fresh));
    }
    hooks[event] = std::move(groups);
}

void removeOwn(Json& hooks, const std::string& event) {
    auto groups = objectListAt(hooks, event);
    if (!groups)
        return;
    Json kept = Json::array();
    for (auto& group : *groups) {
        if (auto handlers = objectListAt(group, "hooks")) {
            if (!std::any_of(handlers->begin(), handlers->end(), isOwnHandler)) {
                kept.push_back(group);
                continue;
            }
            Json remaining = Json::array();
            for (auto& handler : *handlers)
                if (!isOwnHandler(handler))
                    remaining.push_back(handler);
            if (!remaining.empty()) {
                group["hooks"] = std::move(remaining);
                kept.push_back(group);
            }
        } else if (!isOwnGroup(group)) {
            kept.push_back(group);
        }
    }
    if (kept.empty())
        hooks.erase(event);
    else
        hooks[event] = std::move(kept);
}

// The command of the first own handler of an event: groups in order, handlers in order; an own
// handler without a text command ends the search in its group.
std::optional<std::string> ownCommand(const Json& hooks, const std::string& event) {
    auto groups = objectListAt(hooks, event);
    if (!groups)
        return std::nullopt;
    for (const auto& group : *groups) {
        auto handlers = objectListAt(group, "hooks");
        if (!handlers)
            continue;
        for (const auto& handler : *handlers) {
            if (!isOwnHandler(handler))
                continue;
            if (auto command = hookfiles::stringAt(handler, "command"))
                return command;
            break;
        }
    }
    return std::nullopt;
}

bool holdsAnythingOwn(const Json& hooks) {
    for (const auto& [event, value] : hooks.items()) {
        if (!value.is_array())
            continue;
        for (const auto& group : value) {
            if (!group.is_object())
                continue;
            if (isOwnGroup(group))
                return true;
        }
    }
    return false;
}

}  // namespace

HookInstallResult NestedJSONHookShape::install(bool dryRun) const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(configPath);
    Json document = read.object;
    Json hooks = hookfiles::objectAtOrEmpty(document, "hooks");

    upsert(hooks, startEvent, acquireCommand, std::nullopt);
    if (endEvent)
        upsert(hooks, *endEvent, releaseCommand, std::nullopt);
    for (const auto& extra : extraHandlers)
        upsert(hooks, extra.event, extra.command, extra.matcher);
    for (const auto& obsolete : obsoleteEvents) {
        const bool hooked =
            obsolete == startEvent || (endEvent && obsolete == *endEvent) ||
            std::any_of(extraHandlers.begin(), extraHandlers.end(),
                        [&](const ExtraHandler& extra) { return extra.event == obsolete; });
        if (!hooked)
            removeOwn(hooks, obsolete);
    }
    document["hooks"] = std::move(hooks);

    const std::string diff = hookfiles::jsonDiff(read.object, document);
    if (!dryRun) {
        hookfiles::createParentDirectory(configPath);
        hookfiles::writeJSONObject(document, configPath, read.asExpected());
    }

    std::string summary = "wired " + startEvent;
    if (endEvent)
        summary += " acquire + " + *endEvent + " release hooks";
    else
        summary += " hook (release via process-exit watcher)";
    if (!extraHandlers.empty()) {
        summary += " (+ " + std::to_string(extraHandlers.size()) + " lifecycle hook";
        if (extraHandlers.size() != 1)
            summary += "s";
        summary += ")";
    }
    return {summary, diff};
}

HookInstallResult NestedJSONHookShape::uninstall(bool dryRun) const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(configPath);
    auto hooksIt = read.object.find("hooks");
    if (read.isAbsent() || read.object.empty() || hooksIt == read.object.end() ||
        !hooksIt->is_object())
        return {"nothing to remove", "(unchanged)"};

    Json document = read.object;
    Json hooks = *hooksIt;
    std::vector<std::string> events;
    for (const auto& [event, value] : hooks.items())
        events.push_back(event);
    for (const auto& event : events)
        removeOwn(hooks, event);
    document["hooks"] = std::move(hooks);

    const std::string diff = hookfiles::jsonDiff(read.object, document);
    if (!dryRun)
        hookfiles::writeJSONObject(document, configPath, read.asExpected());
    return {"removed hook entries", diff};
}

HookInstallState NestedJSONHookShape::installState(const Json& document) const {
    auto hooksIt = document.find("hooks");
    if (!document.is_object() || document.empty() || hooksIt == document.end() ||
        !hooksIt->is_object())
        return HookInstallState::notInstalled;
    const Json& hooks = *hooksIt;
    const bool anythingOwn = holdsAnythingOwn(hooks);

    const auto start = ownCommand(hooks, startEvent);
    if (!start)
        return anythingOwn ? HookInstallState::modifiedExternally : HookInstallState::notInstalled;
    const bool staleObsolete =
        std::any_of(obsoleteEvents.begin(), obsoleteEvents.end(),
                    [&](const std::string& event) { return ownCommand(hooks, event).has_value(); });
    const bool extrasDiffer =
        std::any_of(extraHandlers.begin(), extraHandlers.end(), [&](const ExtraHandler& extra) {
            return ownCommand(hooks, extra.event) != std::optional<std::string>(extra.command);
        });
    if (endEvent) {
        const auto end = ownCommand(hooks, *endEvent);
        if (!end || *start != acquireCommand || *end != releaseCommand)
            return HookInstallState::modifiedExternally;
    } else if (*start != acquireCommand) {
        return HookInstallState::modifiedExternally;
    }
    return staleObsolete || extrasDiffer ? HookInstallState::modifiedExternally
                                         : HookInstallState::installed;
}

}  // namespace velantrix
