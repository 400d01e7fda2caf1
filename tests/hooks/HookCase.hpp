#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "shared/hooks/HookInstaller.hpp"
#include "tests/support/TempHome.hpp"

namespace velantrix::testing {

using Files = std::map<std::string, std::string>;
using Operation = std::function<HookInstallResult(const HookContext&, bool dryRun)>;

// One row of a mechanism's table (in file contents and the diff, "{home}" stands for the
// temporary home's path): the home's files before, the operation, and what it must say
// and leave behind. Every row is run twice: as a dry run, which must change nothing and report
// the same, then for real.
struct HookCase {
    std::string name;
    Operation operation;
    Files before;
    std::string summary;
    // Exact diff when given; otherwise the diff must merely not read "(unchanged)".
    std::optional<std::string> diff;
    // Every file below the home afterwards (folders are not listed). Contents that parse as JSON
    // are compared by meaning, others byte for byte.
    Files after;
    std::string cliPath = "/usr/local/bin/velantrix";
};

Operation installOf(AgentKind agent);
Operation uninstallOf(AgentKind agent);

void runHookCase(const HookCase& row);
std::string withHome(std::string text, const std::string& home);
// Compares a home's files with the expected ones (see HookCase::after).
void expectFiles(const TempHome& home, const Files& expected);
// Files of a snapshot, folders left out.
Files filesOf(const TempHome::Snapshot& snapshot);

// A wrapper script run by a shell with the text "piped line" on its standard input. A stub
// velantrix at cliPath records its arguments and any input it receives; a stub agent of that name
// on PATH prints its arguments, one a line in angle brackets, then its input, and exits with 3.
struct WrapperRun {
    // The agent's output, then "status=" and the wrapper's exit status.
    std::string output;
    // A line per run of velantrix: each argument in square brackets, then " input=" and what it
    // read. The wrapper's process id (the first acquire's key) reads "$$" wherever it appears.
    std::string calls;
};
WrapperRun runWrapper(const TempHome& home, const std::string& shell, const std::string& script,
                      const std::string& cliPath, const std::string& agent,
                      const std::string& quotedArguments);

}  // namespace velantrix::testing
