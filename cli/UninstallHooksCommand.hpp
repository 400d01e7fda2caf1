#pragma once

#include <string>
#include <vector>

#include "cli/CommandIO.hpp"
#include "cli/HookCommandSupport.hpp"

namespace velantrix {

// velantrix uninstall-hooks [--tool <agent>] [--dry-run]: removes this system's hooks from every
// agent (or the one named), whether or not the agent is still present.
struct UninstallHooksCommand {
    static int run(const std::vector<std::string>& arguments,
                   const HookCommandEnvironment& environment);
    // The command as the dispatch table runs it, in the running process's environment.
    static int run(const std::vector<std::string>& arguments, const CommandIO& io);
};

}  // namespace velantrix
