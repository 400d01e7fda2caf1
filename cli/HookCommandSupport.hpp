#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "shared/hooks/HookTypes.hpp"
#include "shared/model/AgentKind.hpp"
#include "shared/model/ArgParser.hpp"

namespace velantrix {

// What install-hooks and uninstall-hooks look at and write to; `current` takes the running
// process's view, tests build their own.
struct HookCommandEnvironment {
    // The program's first argument, as it was started.
    std::string argv0;
    std::optional<std::string> searchPath;
    std::string workingDirectory;
    std::string home;
    HookHost host;
    std::ostream* out;
    std::ostream* err;

    // The running process's view, writing to the given streams.
    static HookCommandEnvironment current(std::ostream& out, std::ostream& err);
};

struct HookCommandSupport {
    // Every agent in catalogue order without --tool, the named one with it; absent after writing
    // the list of valid names to err for any other value (the caller exits with status 2).
    static std::optional<std::vector<AgentKind>> selectedAgents(const ArgParser& arguments,
                                                                std::ostream& err);
    // The absolute path of the running tool: argv0 when absolute, else relative to the working
    // directory when it holds a "/", else the first executable match on PATH; symbolic links
    // resolved when that works (a bare name found nowhere is resolved in the working directory,
    // and comes back as given when there is nothing there either).
    static std::string executablePath(const HookCommandEnvironment& environment);

    enum class Mode { install, uninstall };
    // One result line per selected agent; returns the exit status: 0; 1 when the change of any
    // agent failed (its error reported, every other agent still done and reported; an agent
    // install-hooks does not find is no failure); or 2 for a bad --tool and for any word that is
    // not one of the command's options (the problem and the command's usage on err, nothing
    // touched).
    static int run(Mode mode, const std::vector<std::string>& arguments,
                   const HookCommandEnvironment& environment);
};

}  // namespace velantrix
