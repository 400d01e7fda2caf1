#pragma once

#include <string>
#include <vector>

#include "cli/CommandIO.hpp"

namespace velantrix {

// `velantrix release`: ends one assertion (the hook agents run when they stop, or a person
// ending a hold), or every assertion with --all. A hook always exits 0; a person at a terminal
// learns through status 1 that nothing matched.
struct ReleaseCommand {
    ReleaseCommand() = delete;

    static int run(const std::vector<std::string>& arguments, const CommandIO& io);
    static int releaseAll(const CommandIO& io);
};

}  // namespace velantrix
