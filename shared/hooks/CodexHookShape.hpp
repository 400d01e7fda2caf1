#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/hooks/HookTypes.hpp"

namespace velantrix {

// Codex's hooks.json: events map to groups of command handlers, like the nested tables, but
// without ownership markers: a handler is this system's when its command is.
struct CodexHookShape {
    struct Handler {
        std::string event;
        std::string command;
    };

    std::string configPath;
    std::string acquireEvent;
    std::string acquireCommand;
    std::optional<std::string> releaseEvent;
    std::optional<std::string> releaseCommand;
    std::vector<std::string> obsoleteEvents;
    std::vector<Handler> extraHandlers;

    // The handlers of the shape in order: acquire, release (when both texts are there), extras.
    std::vector<Handler> handlerPairs() const;

    HookInstallResult install(bool dryRun) const;
    HookInstallResult uninstall(bool dryRun) const;
    HookInstallState installState() const;
};

}  // namespace velantrix
