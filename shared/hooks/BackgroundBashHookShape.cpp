#include "shared/hooks/BackgroundBashHookShape.hpp"

#include <algorithm>

#include "shared/hooks/HookFiles.hpp"

namespace velantrix {

namespace {

using hookfiles::isOwnHandler;
using hookfiles::Json;
using hookfiles::objectListAt;

constexpr const char* kEvent = "PreToolUse";

bool isOwnGroup(const Json& group) {
    auto handlers = objectListAt(group, "hooks");
    return handlers && std::any_of(handlers->begin(), handlers->end(), isOwnHandler);
}

}  // namespace

std::string backgroundShellCommand(const std::string& tool, std::int64_t ttl,
                                   const std::string& cliPath) {
    return shellQuotedCLIPath(cliPath) + " acquire --tool " + tool + " --if-background --ttl " +
           std::to_string(ttl);
}

HookInstallResult BackgroundBashHookShape::install(bool dryRun) const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(configPath);
    Json document = read.object;
    Json hooks = hookfiles::objectAtOrEmpty(document, "hooks");
    Json groups = objectListAt(hooks, kEvent).value_or(Json::array());
    const Json handler{{"type", "command"}, {"command", command}, {"_velantrix", true}};
    auto group = std::find_if(groups.begin(), groups.end(), isOwnGroup);
    if (group != groups.end()) {
        Json handlers = *objectListAt(*group, "hooks");
        *std::find_if(handlers.begin(), handlers.end(), isOwnHandler) = handler;
        (*group)["hooks"] = std::move(handlers);
        (*group)["matcher"] = matcher;
    } else {
        groups.push_back(Json{{"matcher", matcher}, {"hooks", Json::array({handler})}});
    }
    hooks[kEvent] = std::move(groups);
    document["hooks"] = std::move(hooks);

    const std::string diff = hookfiles::jsonDiff(read.object, document);
    if (!dryRun) {
        hookfiles::createParentDirectory(configPath);
        hookfiles::writeJSONObject(document, configPath, read.asExpected());
    }
    return {"wired PreToolUse(" + matcher + ") background-shell hook", diff};
}

HookInstallResult BackgroundBashHookShape::uninstall(bool dryRun) const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(configPath);
    auto hooksIt = read.object.find("hooks");
    if (read.isAbsent() || read.object.empty() || hooksIt == read.object.end() ||
        !hooksIt->is_object())
        return {"nothing to remove", "(unchanged)"};
    Json document = read.object;
    Json hooks = *hooksIt;
    if (auto groups = objectListAt(hooks, kEvent)) {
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
            hooks.erase(kEvent);
        else
            hooks[kEvent] = std::move(kept);
    }
    document["hooks"] = std::move(hooks);
    const std::string diff = hookfiles::jsonDiff(read.object, document);
    if (!dryRun)
        hookfiles::writeJSONObject(document, configPath, read.asExpected());
    return {"removed background-shell hook", diff};
}

HookInstallState BackgroundBashHookShape::installState() const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isAbsent())
        return HookInstallState::notInstalled;
    if (read.isUnreadable())
        return HookInstallState::configUnreadable;
    auto hooksIt = read.object.find("hooks");
    if (read.object.empty() || hooksIt == read.object.end() || !hooksIt->is_object())
        return HookInstallState::notInstalled;
    auto groups = objectListAt(*hooksIt, kEvent);
    if (!groups)
        return HookInstallState::notInstalled;
    auto group = std::find_if(groups->begin(), groups->end(), isOwnGroup);
    if (group == groups->end())
        return HookInstallState::notInstalled;
    auto handlers = *objectListAt(*group, "hooks");
    const auto own = hookfiles::stringAt(
        *std::find_if(handlers.begin(), handlers.end(), isOwnHandler), "command");
    if (!own)
        return HookInstallState::notInstalled;
    if (*own != command || hookfiles::stringAt(*group, "matcher") != matcher)
        return HookInstallState::modifiedExternally;
    return HookInstallState::installed;
}

}  // namespace velantrix
