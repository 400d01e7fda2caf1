#include "cli/UninstallHooksCommand.hpp"

namespace velantrix {

int UninstallHooksCommand::run(const std::vector<std::string>& arguments,
                               const HookCommandEnvironment& environment) {
    return HookCommandSupport::run(HookCommandSupport::Mode::uninstall, arguments, environment);
}

}  // namespace velantrix
