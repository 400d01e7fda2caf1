/*
 * Runs install-hooks through HookCommandSupport in install mode, with a given environment or the
 * running process's, writing to the command's streams.
 */
#include "cli/InstallHooksCommand.hpp"

namespace velantrix {

int InstallHooksCommand::run(const std::vector<std::string>& arguments,
                             const HookCommandEnvironment& environment) {
    return HookCommandSupport::run(HookCommandSupport::Mode::install, arguments, environment);
}

int InstallHooksCommand::run(const std::vector<std::string>& arguments, const CommandIO& io) {
    return run(arguments, HookCommandEnvironment::current(io.out(), io.err()));
}

}  // namespace velantrix
