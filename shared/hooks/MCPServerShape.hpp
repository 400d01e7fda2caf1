#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "shared/hooks/HookTypes.hpp"

namespace velantrix {

// This system's MCP server entry in an agent's JSON configuration (Claude Code's ~/.claude.json).
struct MCPServerShape {
    std::string configPath;
    std::string containerKey;
    std::string serverName;
    nlohmann::json entry;

    HookInstallResult install(bool dryRun) const;
    HookInstallResult uninstall(bool dryRun) const;
    HookInstallState installState() const;
};

// {"type": "stdio", "command": cliPath, "args": ["mcp", "--tool", tool]}; the path is written as
// is, since the agent starts the program directly.
nlohmann::json mcpStdioEntry(const std::string& tool, const std::string& cliPath);

}  // namespace velantrix
