/*
 * Runs the shared hook command in its uninstall mode; the CommandIO overload builds the running
 * process's hook environment from the output and error streams and delegates.
 */
#include "cli/UninstallHooksCommand.hpp"

namespace velantrix {

int UninstallHooksCommand::run(const std::vector<std::string>& arguments,
                               const HookCommandEnvironment& environment) {
    return HookCommandSupport::run(HookCommandSupport::Mode::uninstall, arguments, environment);
}

int UninstallHooksCommand::run(const std::vector<std::string>& arguments, const CommandIO& io) {
    return run(arguments, HookCommandEnvironment::current(io.out(), io.err()));
}

}  // namespace velantrix
