#pragma once

#include <string_view>

namespace velantrix {

// The tool's fixed usage and help texts (no final line break).
struct CLIUsage {
    static const std::string_view shortUsage;
    static const std::string_view helpText;

    // Each command's own usage, printed by `velantrix COMMAND --help`: its synopsis, what it
    // does, and each option with what it does.
    static const std::string_view acquire;
    static const std::string_view hold;
    static const std::string_view release;
    static const std::string_view status;
    static const std::string_view installHooks;
    static const std::string_view uninstallHooks;
    static const std::string_view daemonStatus;
    static const std::string_view mcp;
};

}  // namespace velantrix
