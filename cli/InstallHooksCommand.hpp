#pragma once

#include <string>
#include <vector>

#include "cli/CommandIO.hpp"
#include "cli/HookCommandSupport.hpp"

namespace velantrix {

// velantrix install-hooks [--tool <agent>] [--dry-run]: wires every detected agent (or the one
// named), one result line per agent.
struct InstallHooksCommand {
    static int run(const std::vector<std::string>& arguments,
                   const HookCommandEnvironment& environment);
    // The command as the dispatch table runs it, in the running process's environment.
    static int run(const std::vector<std::string>& arguments, const CommandIO& io);
};

}  // namespace velantrix
