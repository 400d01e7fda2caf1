#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The group tables of Claude Code, Gemini CLI and Codex: "hooks" maps an event to a list of
// groups, each holding its "hooks" list of handlers. Which handlers are this system's differs by
// mechanism, so each passes its own test.
namespace velantrix::hookgroups {

using Json = nlohmann::json;
using HandlerTest = bool (*)(const Json& handler);

// The group's "hooks" list holds a handler that passes `own`.
bool holdsOwnHandler(const Json& group, HandlerTest own);

// Every group of the event that holds own handlers loses them (the rest keep their order) and is
// dropped when none remain; with `dropOwnFlatGroups`, so is a group without a list of handlers
// whose own "command" is this system's (the older flat form). The event goes when no group
// remains. Elements that are not objects are someone else's and stay where they are; a value that
// is not a list is left alone.
void removeOwnHandlers(Json& hooks, const std::string& event, HandlerTest own,
                       bool dropOwnFlatGroups);

// The same, for every event of the table.
void removeOwnHandlersEverywhere(Json& hooks, HandlerTest own, bool dropOwnFlatGroups);

// Some group of some event passes `ownGroup`.
bool anyGroup(const Json& hooks, bool (*ownGroup)(const Json& group));

// "wired <start>", then " acquire + <end> release hooks", or without an end event
// " hook (release via process-exit watcher)".
std::string wiredSummary(const std::string& startEvent, const std::optional<std::string>& endEvent);

}  // namespace velantrix::hookgroups
