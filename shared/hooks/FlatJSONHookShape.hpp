#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/hooks/HookTypes.hpp"

namespace velantrix {

// A hooks.json whose events map straight to lists of command handlers, next to a format version
// (Cursor). Install moves this system's handlers behind the foreign ones with fresh commands.
struct FlatJSONHookShape {
    struct Entry {
        std::string event;
        std::string command;
    };

    std::string configPath;
    std::vector<Entry> entries;
    // The document a missing file starts from.
    nlohmann::json baseDocument = nlohmann::json::object();
    std::string installSummary;
    std::string uninstallSummary;

    HookInstallResult install(bool dryRun) const;
    HookInstallResult uninstall(bool dryRun) const;
    HookInstallState installState() const;
};

}  // namespace velantrix
