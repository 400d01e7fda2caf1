#include "shared/hooks/FlatJSONHookShape.hpp"

#include <algorithm>

#include "shared/hooks/HookFiles.hpp"

namespace velantrix {

namespace {

using hookfiles::isOwnHandler;
using hookfiles::Json;
using hookfiles::objectListAt;

void removeOwnEverywhere(Json& hooks) {
    std::vector<std::string> events;
    for (const auto& [event, value] : hooks.items())
        events.push_back(event);
    for (const auto& event : events) {
        auto handlers = objectListAt(hooks, event);
        if (!handlers)
            continue;
        Json kept = Json::array();
        for (auto& handler : *handlers)
            if (!isOwnHandler(handler))
                kept.push_back(handler);
        if (kept.empty())
            hooks.erase(event);
        else
            hooks[event] = std::move(kept);
    }
}

void upsert(Json& hooks, const std::string& event, const std::string& command) {
    Json handlers = objectListAt(hooks, event).value_or(Json::array());
    const Json handler{{"command", command}, {"_velantrix", true}};
    auto own = std::find_if(handlers.begin(), handlers.end(), isOwnHandler);
    if (own != handlers.end())
        *own = handler;
    else
        handlers.push_back(handler);
    hooks[event] = std::move(handlers);
}

}  // namespace

HookInstallResult FlatJSONHookShape::install(bool dryRun) const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(configPath);
    Json document = read.isAbsent() ? baseDocument : read.object;
    Json hooks = hookfiles::objectAtOrEmpty(document, "hooks");
    removeOwnEverywhere(hooks);
    for (const auto& entry : entries)
        upsert(hooks, entry.event, entry.command);
    document["hooks"] = std::move(hooks);

    const std::string diff = hookfiles::jsonDiff(read.object, document);
    if (!dryRun) {
        hookfiles::createParentDirectory(configPath);
        hookfiles::writeJSONObject(document, configPath, read.asExpected());
    }
    return {installSummary, diff};
}

HookInstallResult FlatJSONHookShape::uninstall(bool dryRun) const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(configPath);
    auto hooksIt = read.object.find("hooks");
    if (read.isAbsent() || read.object.empty() || hooksIt == read.object.end() ||
        !hooksIt->is_object())
        return {"nothing to remove", "(unchanged)"};
    Json document = read.object;
    Json hooks = *hooksIt;
    removeOwnEverywhere(hooks);
    document["hooks"] = std::move(hooks);
    const std::string diff = hookfiles::jsonDiff(read.object, document);
    if (!dryRun)
        hookfiles::writeJSONObject(document, configPath, read.asExpected());
    return {uninstallSummary, diff};
}

HookInstallState FlatJSONHookShape::installState() const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isAbsent())
        return HookInstallState::notInstalled;
    if (read.isUnreadable())
        return HookInstallState::configUnreadable;
    auto hooksIt = read.object.find("hooks");
    if (read.object.empty() || hooksIt == read.object.end() || !hooksIt->is_object())
        return HookInstallState::notInstalled;
    const Json& hooks = *hooksIt;
    bool anyOwn = false;
    for (const auto& [event, value] : hooks.items())
        if (value.is_array())
            anyOwn = anyOwn || std::any_of(value.begin(), value.end(), isOwnHandler);
    for (const auto& entry : entries) {
        auto handlers = objectListAt(hooks, entry.event);
        std::optional<std::string> command;
        if (!hooks.empty() && handlers) {
            auto own = std::find_if(handlers->begin(), handlers->end(), isOwnHandler);
            if (own != handlers->end())
                command = hookfiles::stringAt(*own, "command");
        }
        if (!command)
            return anyOwn ? HookInstallState::modifiedExternally : HookInstallState::notInstalled;
        if (*command != entry.command)
            return HookInstallState::modifiedExternally;
    }
    return HookInstallState::installed;
}

}  // namespace velantrix
