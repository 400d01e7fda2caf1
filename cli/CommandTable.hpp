#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandIO.hpp"

namespace velantrix {

// The tool's entry: looks up the command word and runs the command with the words after it.
struct CommandTable {
    CommandTable() = delete;

    // A command takes the arguments after its word and returns the exit status.
    using Run = int (*)(const std::vector<std::string>& arguments, const CommandIO& io);

    struct Entry {
        std::string_view word;
        Run run;
        // What `velantrix <word> --help` prints.
        std::string_view usage;
    };

    // The commands in lookup order; words compare exactly, case-sensitively.
    static const std::vector<Entry>& entries();

    // Whether the words after a command word ask for its usage: a word "-h" or "--help" (or
    // "--help=..."), wherever it stands, also where the parser would take it as the value of the
    // option before it (`hold --display -h`, `hold --reason -h`): a value that is a help word is
    // given joined to its option, `--reason=-h`.
    static bool asksForHelp(const std::vector<std::string>& arguments);

    // Runs the process arguments (program name first) and returns the exit status: 1 without a
    // command word, 2 for an unknown one, 1 with "Error: " when a command throws, else the
    // command's own status. "version" and "help" are answered here, and so is a command asked
    // for its usage, which then does nothing else.
    static int dispatch(const std::vector<std::string>& processArguments, const CommandIO& io);
};

}  // namespace velantrix
