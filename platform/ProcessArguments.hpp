#pragma once

#include <string>
#include <vector>

namespace velantrix {

// The running process's command-line words, program name first (empty when they cannot be read).
std::vector<std::string> currentProcessArguments();

}  // namespace velantrix
