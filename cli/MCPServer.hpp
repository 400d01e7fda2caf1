#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandIO.hpp"
#include "shared/model/Json.hpp"

namespace velantrix {

struct DaemonStatus;

// `velantrix mcp`: a Model Context Protocol server on standard input and output (JSON-RPC 2.0,
// one message per line). Its three tools place, release and report holds through the daemon's
// command socket. It keeps no state between messages and runs until its input ends; bad input
// and daemon failures never end it.
struct MCPServer {
    MCPServer() = delete;

    static constexpr std::array<std::string_view, 2> supportedProtocolVersions = {"2024-11-05",
                                                                                  "2025-03-26"};

    // The longest input line read whole. A longer one is read to its end and dropped, answered
    // as a line that does not parse: a peer that never ends its line costs no more memory.
    static constexpr std::size_t maxLineBytes = 4 * 1024 * 1024;

    // Serves io.in() until it ends; returns 0.
    static int run(const std::vector<std::string>& arguments, const CommandIO& io);

    // The answer to one input line (without its line break), or absent when none is due.
    static std::optional<json::Json> handleLine(std::string_view line, std::string_view tool);

    static const json::Json& toolDefinitions();
    static json::Json textResult(const std::string& text, bool isError);
    // The answer of a tools/call request (a tool result or the missing-name error).
    static json::Json callTool(const json::Json& id, const json::Json& params,
                               std::string_view tool);
    static json::Json awakeStatus();
    static std::string statusText(const DaemonStatus& status, double now);
};

}  // namespace velantrix
