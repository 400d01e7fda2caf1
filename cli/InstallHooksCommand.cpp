#include "cli/InstallHooksCommand.hpp"

namespace velantrix {

int InstallHooksCommand::run(const std::vector<std::string>& arguments,
                             const HookCommandEnvironment& environment) {
    return HookCommandSupport::run(HookCommandSupport::Mode::install, arguments, environment);
}

}  // namespace velantrix
