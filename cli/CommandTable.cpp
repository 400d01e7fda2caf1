/*
 * Routes the program's arguments to a command: the second word is looked up in a fixed table of
 * names, run functions and usage texts, built once on first use. A help flag anywhere after the
 * word prints that command's usage instead of running it. An exception escaping a command becomes
 * an escaped "Error:" line with status 1. Words not in the table fall through to version and help,
 * then to an unknown-command error with status 2.
 */
#include "cli/CommandTable.hpp"

#include <algorithm>
#include <exception>
#include <ostream>

#include "cli/AcquireCommand.hpp"
#include "cli/CLIUsage.hpp"
#include "cli/DaemonStatusCommand.hpp"
#include "cli/HoldCommand.hpp"
#include "cli/InstallHooksCommand.hpp"
#include "cli/MCPServer.hpp"
#include "cli/ReleaseCommand.hpp"
#include "cli/StatusCommand.hpp"
#include "cli/UninstallHooksCommand.hpp"
#include "platform/EscapedText.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

const std::vector<CommandTable::Entry>& CommandTable::entries() {
    static const std::vector<Entry> table{
        {"acquire", &AcquireCommand::run, CLIUsage::acquire},
        {"hold", &HoldCommand::run, CLIUsage::hold},
        {"release", &ReleaseCommand::run, CLIUsage::release},
        {"status", &StatusCommand::run, CLIUsage::status},
        {"install-hooks", &InstallHooksCommand::run, CLIUsage::installHooks},
        {"uninstall-hooks", &UninstallHooksCommand::run, CLIUsage::uninstallHooks},
        {"daemon-status", &DaemonStatusCommand::run, CLIUsage::daemonStatus},
        {"mcp", &MCPServer::run, CLIUsage::mcp},
    };
    return table;
}

bool CommandTable::asksForHelp(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& word) {
        // Every argument is checked, so even a value such as `--reason -h` shows the help rather
        // than running the command.
        return word == "-h" || word == "--help" || word.starts_with("--help=");
    });
}

int CommandTable::dispatch(const std::vector<std::string>& processArguments, const CommandIO& io) {
    if (processArguments.size() < 2) {
        io.out() << CLIUsage::shortUsage << '\n';
        return 1;
    }
    const std::string& word = processArguments[1];
    // Command arguments exclude the program name and the command word; for example, `velantrix
    // acquire s1 --tool x` gives {s1, --tool, x}.
    const std::vector<std::string> arguments(processArguments.begin() + 2, processArguments.end());

    for (const Entry& entry : entries()) {
        if (entry.word != word)
            continue;
        if (asksForHelp(arguments)) {
            io.out() << entry.usage << '\n';
            return 0;
        }
        try {
            return entry.run(arguments, io);
        } catch (const std::exception& error) {
            // Standard output is flushed first, so output the command wrote before it threw
            // appears before the error line when both streams go to one terminal.
            io.out().flush();
            io.err() << "Error: " << escapeControlCharacters(error.what()) << '\n';
            return 1;
        }
    }
    // These words are checked only after the table, so a table entry with the same word would take
    // precedence over them.
    if (word == "version" || word == "--version" || word == "-v") {
        io.out() << "velantrix " << VelantrixConstants::version << '\n';
        return 0;
    }
    if (word == "help" || word == "--help" || word == "-h") {
        io.out() << CLIUsage::helpText << '\n';
        return 0;
    }
    io.err() << "Unknown command: " << escapeControlCharacters(word) << '\n';
    // The error is flushed first so that it stays ahead of the usage line when both streams share
    // one destination.
    io.err().flush();
    io.out() << CLIUsage::shortUsage << '\n';
    return 2;
}

}  // namespace velantrix
