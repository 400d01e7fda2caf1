#pragma once

#include <string>
#include <vector>

#include "cli/CommandIO.hpp"

namespace velantrix {

// `velantrix daemon-status`: one line telling whether the daemon answers. Always exits 0.
struct DaemonStatusCommand {
    DaemonStatusCommand() = delete;

    static int run(const std::vector<std::string>& arguments, const CommandIO& io);
};

}  // namespace velantrix
