/*
 * Maintains a flat hook table in which each event maps directly to a list of handlers, this
 * system's marked ones among them. Install first strips every own handler from every event, then
 * appends one fresh handler per entry, so own handlers end up after the foreign ones. Uninstall
 * only strips. installState checks that each entry's event holds an own handler with the entry's
 * command.
 */
#include "shared/hooks/FlatJSONHookShape.hpp"

#include <algorithm>

#include "shared/hooks/HookFiles.hpp"

namespace velantrix {

namespace {

using hookfiles::isOwnHandler;
using hookfiles::Json;
using hookfiles::listAt;

void removeOwnEverywhere(Json& hooks) {
    // Event names are copied first because the loop below erases keys from hooks, which would
    // break iteration over its items.
    std::vector<std::string> events;
    for (const auto& [event, value] : hooks.items())
        events.push_back(event);
    for (const auto& event : events) {
        Json* handlers = listAt(hooks, event);
        if (handlers == nullptr)
            continue;
        Json kept = Json::array();
        for (auto& handler : *handlers)
            if (!isOwnHandler(handler))
                kept.push_back(std::move(handler));
        // An event left with no handlers is erased rather than kept as an empty list.
        if (kept.empty())
            hooks.erase(event);
        else
            *handlers = std::move(kept);
    }
}

void upsert(Json& hooks, const std::string& event, const std::string& command) {
    Json& handlers = hookfiles::listForEdit(hooks, event);
    // Because removeOwnEverywhere ran first, the search only finds a handler written earlier in
    // the same install. Example: with two entries on one event, the second replaces the first.
    Json handler{{"command", command}, {"_velantrix", true}};
    auto own = std::find_if(handlers.begin(), handlers.end(), isOwnHandler);
    if (own != handlers.end())
        *own = std::move(handler);
    else
        handlers.push_back(std::move(handler));
}

}  // namespace

HookInstallResult FlatJSONHookShape::install(bool dryRun) const {
    const auto edit = [&](Json& hooks) {
        removeOwnEverywhere(hooks);
        for (const auto& entry : entries)
            upsert(hooks, entry.event, entry.command);
    };
    return {installSummary,
            hookfiles::installIntoHookTable(configPath, dryRun, edit, baseDocument)};
}

HookInstallResult FlatJSONHookShape::uninstall(bool dryRun) const {
    return hookfiles::cleanHookTable(configPath, dryRun, uninstallSummary, removeOwnEverywhere);
}

HookInstallState FlatJSONHookShape::installState() const {
    const auto table = hookfiles::hookTableForState(configPath);
    if (const auto* answer = std::get_if<HookInstallState>(&table))
        return *answer;
    const Json& hooks = std::get<Json>(table);
    // anyOwn spans every list in the table, so an own handler under an event that no entry names
    // still turns a missing command into modified.
    bool anyOwn = false;
    for (const auto& [event, value] : hooks.items())
        if (value.is_array())
            anyOwn = anyOwn || std::any_of(value.begin(), value.end(), isOwnHandler);
    for (const auto& entry : entries) {
        const Json* handlers = listAt(hooks, entry.event);
        std::optional<std::string> command;
        if (handlers != nullptr) {
            auto own = std::find_if(handlers->begin(), handlers->end(), isOwnHandler);
            if (own != handlers->end())
                command = hookfiles::stringAt(*own, "command");
        }
        if (!command)
            return anyOwn ? HookInstallState::modifiedExternally : HookInstallState::notInstalled;
        // An own handler carrying another command counts as changed outside this system.
        if (*command != entry.command)
            return HookInstallState::modifiedExternally;
    }
    return HookInstallState::installed;
}

}  // namespace velantrix
