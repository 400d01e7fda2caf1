/*
 * Gives the command-line tool one shared logger, built on the first call and reused afterwards.
 */
#include "cli/CLILog.hpp"

#include <string>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

const Logger& cliLog() {
    static const Logger log(std::string(VelantrixConstants::appBundleIdentifier), "CLI");
    return log;
}

}  // namespace velantrix
