#pragma once

#include <cstdint>
#include <string>

#include "shared/hooks/HookTypes.hpp"

namespace velantrix {

// The "PreToolUse" hook that keeps the machine awake while Claude Code runs shell work in the
// background.
struct BackgroundBashHookShape {
    std::string configPath;
    std::string matcher;
    std::string command;

    HookInstallResult install(bool dryRun) const;
    HookInstallResult uninstall(bool dryRun) const;
    HookInstallState installState() const;
};

// The quoted tool path, " acquire --tool ", tool, " --if-background --ttl ", ttl in decimal.
std::string backgroundShellCommand(const std::string& tool, std::int64_t ttl,
                                   const std::string& cliPath);

}  // namespace velantrix
