#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/hooks/HookTypes.hpp"

namespace velantrix {

// A settings.json whose "hooks" object maps events to matcher groups of command handlers
// (Claude Code, Gemini CLI). Only this system's handlers are written, replaced or removed.
struct NestedJSONHookShape {
    struct ExtraHandler {
        std::string event;
        std::string command;
        std::optional<std::string> matcher;
    };

    std::string configPath;
    std::string startEvent;
    std::optional<std::string> endEvent;
    std::string acquireCommand;
    std::string releaseCommand;
    std::vector<std::string> obsoleteEvents;
    std::vector<ExtraHandler> extraHandlers;

    HookInstallResult install(bool dryRun) const;
    HookInstallResult uninstall(bool dryRun) const;
    // On the document the integration has read (absent and unreadable files are its business).
    HookInstallState installState(const nlohmann::json& document) const;
    // Reads the file first: notInstalled when absent, configUnreadable when unreadable.
    HookInstallState installState() const;
};

}  // namespace velantrix
