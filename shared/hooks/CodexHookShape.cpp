#include "shared/hooks/CodexHookShape.hpp"

#include <algorithm>

#include "shared/hooks/HookFiles.hpp"

namespace velantrix {

namespace {

using hookfiles::Json;
using hookfiles::objectListAt;

bool isOwnHandler(const Json& handler) {
    auto command = handler.find("command");
    return command != handler.end() && hookfiles::isOwnHookCommand(&*command);
}

bool isOwnGroup(const Json& group) {
    auto handlers = objectListAt(group, "hooks");
    return handlers && std::any_of(handlers->begin(), handlers->end(), isOwnHandler);
}

void upsert(Json& hooks, const std::string& event, const std::string& command) {
    Json groups = objectListAt(hooks, event).value_or(Json::array());
    auto group = std::find_if(groups.begin(), groups.end(), isOwnGroup);
    if (group != groups.end()) {
        Json handlers = *objectListAt(*group, "hooks");
        auto own = std::find_if(handlers.begin(), handlers.end(), isOwnHandler);
        if (own == handlers.end()) {
            handlers.push_back(Json{{"type", "command"}, {"command", command}});
        } else if (hookfiles::stringAt(*own, "command") != command) {
            (*own)["type"] = "command";
            (*own)["command"] = command;
        }
        (*group)["hooks"] = std::move(handlers);
    } else {
        groups.push_back(
            Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}});
    }
    hooks[event] = std::move(groups);
}

void removeOwn(Json& hooks, const std::string& event) {
    auto groups = objectListAt(hooks, event);
    if (!groups)
        return;
    Json kept = Json::array();
    for (auto& group : *groups) {
        if (!isOwnGroup(group)) {
            kept.push_back(group);
            continue;
        }
        Json remaining = Json::array();
        for (auto& handler : objectListAt(group, "hooks").value_or(Json::array()))
            if (!isOwnHandler(handler))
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

std::optional<std::string> ownCommand(const Json& hooks, const std::string& event) {
    auto groups = objectListAt(hooks, event);
    if (!groups)
        return std::nullopt;
    auto group = std::find_if(groups->begin(), groups->end(), isOwnGroup);
    if (group == groups->end())
        return std::nullopt;
    auto handlers = *objectListAt(*group, "hooks");
    auto own = std::find_if(handlers.begin(), handlers.end(), isOwnHandler);
    return hookfiles::stringAt(*own, "command");
}

bool holdsOwnHandler(const Json& hooks) {
    for (const auto& [event, value] : hooks.items()) {
        if (!value.is_array())
            continue;
        for (const auto& group : value)
            if (group.is_object() && isOwnGroup(group))
                return true;
    }
    return false;
}

}  // namespace

std::vector<CodexHookShape::Handler> CodexHookShape::handlerPairs() const {
    std::vector<Handler> pairs{{acquireEvent, acquireCommand}};
    if (releaseEvent && releaseCommand)
        pairs.push_back({*releaseEvent, *releaseCommand});
    pairs.insert(pairs.end(), extraHandlers.begin(), extraHandlers.end());
    return pairs;
}

HookInstallResult CodexHookShape::install(bool dryRun) const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(configPath);
    Json document = read.object;
    Json hooks = hookfiles::objectAtOrEmpty(document, "hooks");
    const auto pairs = handlerPairs();
    for (const auto& pair : pairs)
        upsert(hooks, pair.event, pair.command);
    for (const auto& obsolete : obsoleteEvents) {
        const bool hooked = std::any_of(pairs.begin(), pairs.end(), [&](const Handler& pair) {
            return pair.event == obsolete;
        });
        if (!hooked)
            removeOwn(hooks, obsolete);
    }
    document["hooks"] = std::move(hooks);

    const std::string diff = hookfiles::jsonDiff(read.object, document);
    if (!dryRun) {
        hookfiles::createParentDirectory(configPath);
        hookfiles::writeJSONObject(document, configPath, read.asExpected());
    }

    std::string summary = "wired " + acquireEvent;
    if (releaseEvent)
        summary += " acquire + " + *releaseEvent + " release hooks";
    else
        summary += " hook (release via process-exit watcher)";
    if (!extraHandlers.empty()) {
        summary += " plus " + std::to_string(extraHandlers.size()) + " sub-agent hook";
        if (extraHandlers.size() != 1)
            summary += "s";
    }
    summary += "; ";
    summary +=
        pairs.size() < 2 ? "trust it in Codex with /hooks" : "trust each in Codex with /hooks";
    return {summary, diff};
}

HookInstallResult CodexHookShape::uninstall(bool dryRun) const {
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
    return {"removed Codex hook entries", diff};
}

HookInstallState CodexHookShape::installState() const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isAbsent())
        return HookInstallState::notInstalled;
    if (read.isUnreadable())
        return HookInstallState::configUnreadable;
    auto hooksIt = read.object.find("hooks");
    if (read.object.empty() || hooksIt == read.object.end() || !hooksIt->is_object())
        return HookInstallState::notInstalled;
    const Json& hooks = *hooksIt;
    const bool anyOwn = holdsOwnHandler(hooks);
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
        if (!hooked && ownCommand(hooks, obsolete))
            return HookInstallState::modifiedExternally;
    }
    return HookInstallState::installed;
}

}  // namespace velantrix
