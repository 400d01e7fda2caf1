#pragma once

#include <string_view>

namespace velantrix {

// The tool's fixed usage and help texts (no final line break).
struct CLIUsage {
    static const std::string_view shortUsage;
    static const std::string_view helpText;
};

}  // namespace velantrix
