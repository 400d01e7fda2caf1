#pragma once

#include <string>
#include <vector>

#include "cli/CommandIO.hpp"

namespace velantrix {

// `velantrix hold`: places a manual hold and prints its key alone on standard output, with a
// one-line summary on standard error. Failures exit non-zero.
struct HoldCommand {
    HoldCommand() = delete;

    static int run(const std::vector<std::string>& arguments, const CommandIO& io);

    // A duration as the summary writes it: "1h", "1h30m", "2m", "1m30s", "45s".
    static std::string formatDuration(double seconds);
};

}  // namespace velantrix
