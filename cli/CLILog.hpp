#pragma once

#include "platform/Logger.hpp"

namespace velantrix {

// The tool's logger: subsystem "morvane.velantrix", category "CLI", made on first use.
const Logger& cliLog();

}  // namespace velantrix
