#pragma once

#include <functional>
#include <string>

#include "shared/hooks/HookTypes.hpp"

namespace velantrix {

// One source file that this system owns whole, in the folder an agent loads plugins from.
struct FilePlugin {
    std::string pluginRoot;
    std::string fileName;
    // The file's full canonical text, produced on every operation.
    std::function<std::string()> content;
    std::string installSummary;

    std::string path() const { return pluginRoot + "/" + fileName; }

    // The diff names the file ("+ path", or "~ path (rewritten to canonical content)" when
    // another text was there) and holds, on the lines after, the exact text written.
    HookInstallResult install(bool dryRun) const;
    HookInstallResult uninstall(bool dryRun) const;
    HookInstallState installState() const;
};

}  // namespace velantrix
