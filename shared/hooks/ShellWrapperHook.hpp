#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/hooks/HookTypes.hpp"

namespace velantrix {

// For agents without hook tables (Aider, Cline): a bash wrapper ~/.local/bin/<tool>-velantrix that
// holds an assertion while the real program runs, and an alias block in the shell start-up files
// that points the program's name at it. Shell files are edited as lines of text.
struct ShellWrapperHook {
    std::string tool;
    std::string cliPath;
    std::string homeRoot;
    // The user's login shell; its start-up file is the one created when none exists.
    std::optional<std::string> loginShell = std::nullopt;

    std::vector<std::string> rcFiles() const;
    // ~/.zshrc for zsh, ~/.bashrc for any other shell or none known.
    std::string loginShellStartupFile() const;
    std::string wrapperPath() const;
    // The tool's path as a shell word: bare unless it holds a blank or a character the shell
    // would act on; then in double quotes with "\", "$", "`" and the double quote escaped.
    std::string commandWord() const;
    std::string wrapperScript() const;
    std::string aliasLine() const;
    std::string aliasBlock() const;
    std::string startMarker() const { return "# velantrix-" + tool; }
    std::string endMarker() const { return "# end-velantrix-" + tool; }
    std::string stripAliasBlocks(std::string_view text) const;

    // The diff names each file written, with what is written on the lines after it: the alias
    // block added to a start-up file, the whole wrapper script.
    HookInstallResult install(bool dryRun) const;
    HookInstallResult uninstall(bool dryRun) const;
    HookInstallState installState() const;
};

}  // namespace velantrix
