#pragma once

#include <string>
#include <vector>

#include "cli/CommandIO.hpp"

namespace velantrix {

struct DaemonStatus;

// `velantrix status [--json]`: what keeps the computer awake, as the daemon's JSON snapshot or as a
// short summary for people.
struct StatusCommand {
    StatusCommand() = delete;

    // Exits 1 when the daemon is absent; throws other socket failures on to the entry.
    static int run(const std::vector<std::string>& arguments, const CommandIO& io);

    // The summary lines, each ending in a line break, with ages measured at now.
    static std::string summary(const DaemonStatus& status, double now);
};

}  // namespace velantrix
