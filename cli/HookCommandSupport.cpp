/*
 * Carries out install-hooks and uninstall-hooks: HookCommandEnvironment gathers argv0, PATH,
 * working directory, home and host, executablePath turns argv0 into the absolute path the hooks
 * will call, selectedAgents picks agents from --tool, and run hands each agent to one
 * HookInstaller, printing its summary or dry-run diff. Errors are caught per agent so the later
 * agents are still processed, and any failure decides the exit status.
 */
#include "cli/HookCommandSupport.hpp"

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/CLIUsage.hpp"
#include "cli/StrictOptions.hpp"
#include "platform/EscapedText.hpp"
#include "platform/ExecutableFile.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Paths.hpp"
#include "platform/ProcessArguments.hpp"
#include "platform/ProgramSearch.hpp"
#include "shared/hooks/HookFiles.hpp"
#include "shared/hooks/HookInstaller.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

HookCommandEnvironment HookCommandEnvironment::current(std::ostream& out, std::ostream& err) {
    std::error_code error;
    // The error_code overload returns an empty path on failure instead of throwing, so a failure
    // leaves workingDirectory empty rather than stopping the command.
    std::string cwd = std::filesystem::current_path(error).string();
    const auto words = currentProcessArguments();
    // With no process arguments the CLI's executable name is used as argv0 and is then resolved
    // like any bare name.
    std::string argv0 =
        words.empty() ? std::string(VelantrixConstants::cliExecutableName) : words.front();
    return HookCommandEnvironment{std::move(argv0),
                                  environmentVariable("PATH"),
                                  std::move(cwd),
                                  homeDirectory(),
                                  HookHost::current(),
                                  &out,
                                  &err};
}

std::optional<std::vector<AgentKind>> HookCommandSupport::selectedAgents(const ArgParser& arguments,
                                                                         std::ostream& err) {
    // option gives nothing both when --tool is missing and when it has no value; hasFlag tells the
    // two apart.
    const auto tool = arguments.option("--tool");
    // "--tool" without a value names no agent; it must not fall back to all nine.
    if (!tool && !arguments.hasFlag("--tool"))
        return AgentKind::allCases();
    if (tool) {
        // Names must match an agent's raw value; any other value falls through to the error below.
        if (auto kind = AgentKind::fromRawValue(*tool))
            return std::vector<AgentKind>{*kind};
    }
    std::string names;
    // The valid names are listed comma-separated in catalogue order; a missing value is shown as
    // ''.
    for (const auto& kind : AgentKind::allCases())
        names += (names.empty() ? "" : ", ") + kind.rawValue();
    err << "unknown tool '" << escapeControlCharacters(tool.value_or(""))
        << "' \u2014 valid: " << names << "\n";
    return std::nullopt;
}

std::string HookCommandSupport::executablePath(const HookCommandEnvironment& environment) {
    const std::string& argument = environment.argv0;
    std::string path = argument;
    // With working directory /home/u, "bin/velantrix" becomes /home/u/bin/velantrix, while
    // "velantrix" is looked up on PATH and kept as given when it is not found or PATH is unset.
    if (!argument.starts_with("/")) {
        if (argument.find('/') != std::string::npos) {
            path = environment.workingDirectory + "/" + argument;
        } else if (environment.searchPath) {
            path = findProgramOnPath(argument, *environment.searchPath).value_or(argument);
        }
    }
    // A bare name found nowhere is still resolved in the working directory given, never in the
    // process's own.
    const std::string absolute =
        path.starts_with("/") ? path : environment.workingDirectory + "/" + path;
    // When canonicalPath fails the unresolved path is returned, which for a bare name found
    // nowhere is the name itself.
    return canonicalPath(absolute).value_or(path);
}

namespace {

// A text of several lines as people are shown it: each line escaped, the line feeds between them
// kept. The diff shows what agents' configuration files hold, and those are written by programs
// other than this one.
std::string escapedLines(std::string_view text) {
    auto lines = hookfiles::splitLines(text);
    for (auto& line : lines)
        line = escapeControlCharacters(line);
    return hookfiles::joinLines(lines);
}

}  // namespace

int HookCommandSupport::run(Mode mode, const std::vector<std::string>& arguments,
                            const HookCommandEnvironment& environment) {
    static constexpr StrictOptions::Option known[] = {{"--tool", true}, {"--dry-run", false}};
    const bool install = mode == Mode::install;
    // Unknown words are refused before any file is looked at, with the usage of whichever command
    // is running.
    if (StrictOptions::refused(install ? "install-hooks" : "uninstall-hooks", arguments, known,
                               install ? CLIUsage::installHooks : CLIUsage::uninstallHooks,
                               *environment.err))
        return 2;
    const ArgParser parsed(arguments);
    const bool dryRun = parsed.hasFlag("--dry-run");
    // Resolved once, before the agents are checked, so every agent's hooks get the same path.
    const std::string cliPath = executablePath(environment);
    const auto agents = selectedAgents(parsed, *environment.err);
    if (!agents)
        return 2;
    const HookInstaller installer(cliPath, environment.home, environment.host);
    std::ostream& out = *environment.out;
    std::ostream& err = *environment.err;
    // An agent whose change could not be made fails the run; the others are still done.
    bool failed = false;
    for (const auto& agent : *agents) {
        const std::string name = "[" + agent.displayName() + "] ";
        try {
            // With dryRun set the result is printed as its diff, otherwise as its summary.
            const auto result =
                install ? installer.install(agent, dryRun) : installer.uninstall(agent, dryRun);
            if (dryRun)
                out << name << (install ? "would write:" : "would remove:") << "\n"
                    << escapedLines(result.diff) << "\n";
            else
                out << name << escapedLines(result.summary) << "\n";
        } catch (const HookSkipReason& reason) {
            // Installing an agent that is not present prints "not detected, skipping" and leaves
            // the status at 0; uninstalling it reports an error and makes the run end with 1.
            const bool absent = install && reason.kind() == HookSkipReason::Kind::notInstalled;
            // Only an agent that is not there had nothing to change.
            failed = failed || !absent;
            if (absent)
                out << name << "not detected, skipping\n";
            else if (install && reason.kind() == HookSkipReason::Kind::unsupportedHere)
                out << name << escapedLines(reason.errorDescription()) << "\n";
            else
                err << name << "error: " << escapedLines(reason.errorDescription()) << "\n";
        } catch (const std::exception& error) {
            failed = true;
            err << name << "error: " << escapedLines(error.what()) << "\n";
        }
        // Flushed per agent so each result line appears as soon as that agent is done.
        out.flush();
    }
    return failed ? 1 : 0;
}

}  // namespace velantrix
