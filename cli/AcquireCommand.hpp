#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandIO.hpp"

namespace velantrix {

// `velantrix acquire`: the hook agents run when they start working. Forms the assertion key,
// finds the agent process whose exit should end it, and sends one acquire to the daemon. It
// never fails the agent: once it has a key it exits 0 whatever happens, and says why on
// standard error.
struct AcquireCommand {
    AcquireCommand() = delete;

    static int run(const std::vector<std::string>& arguments, const CommandIO& io);

    // Writes "velantrix: " + message to standard error; the status is 2 at a terminal, else 0.
    static int softFail(std::string_view message, const CommandIO& io);

    // The owning agent of a session key: the explicit pid while that process lives, else the
    // nearest agent ancestor, else (for Pi) the nearest ancestor whose arguments name Pi; -1.
    static std::int32_t resolveOwningAgentPID(std::optional<std::int32_t> explicitPid,
                                              std::string_view tool, const CommandIO& io);
};

}  // namespace velantrix
