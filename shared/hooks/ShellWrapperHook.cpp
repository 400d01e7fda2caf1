/*
 * Installs, checks and removes a bash wrapper script and an alias block that points the tool's
 * name at it in the user's shell start-up files. The wrapper text comes from wrapperScript (built
 * on commandWord) and the alias from aliasLine inside aliasBlock. install and installState compare
 * against these exact texts, so any change to cliPath, tool or homeRoot shows up as a rewrite or a
 * modifiedExternally state. stripAliasBlocks is shared by install, which strips a stale block
 * before appending a fresh one, and uninstall. install writes the wrapper before any start-up
 * file.
 */
#include "shared/hooks/ShellWrapperHook.hpp"

#include <filesystem>
#include <optional>

#include "shared/hooks/HookFiles.hpp"
#include "shared/model/PathComponents.hpp"

namespace velantrix {

namespace fs = std::filesystem;

namespace {

// An empty part always matches, because find of an empty view returns 0.
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

// zsh first. install edits only those that exist, while uninstall and installState read both and
// skip any that cannot be read.
std::vector<std::string> ShellWrapperHook::rcFiles() const {
    return {homeRoot + "/.zshrc", homeRoot + "/.bashrc"};
}

std::string ShellWrapperHook::loginShellStartupFile() const {
    // With no login shell known, or one whose last path component is not exactly "zsh" (for
    // example /bin/bash), the answer is ~/.bashrc.
    const bool zsh = loginShell && path::lastComponent(*loginShell) == "zsh";
    return homeRoot + (zsh ? "/.zshrc" : "/.bashrc");
}

std::string ShellWrapperHook::wrapperPath() const {
    // For tool "x" and homeRoot "/home/u" this is /home/u/.local/bin/x-velantrix.
    return homeRoot + "/.local/bin/" + tool + "-velantrix";
}

std::string ShellWrapperHook::commandWord() const {
    // An empty path is quoted as well, so the script gets the word "" rather than nothing.
    // /usr/local/bin/v stays bare, while /opt/my tool/v goes through shellDoubleQuoted.
    constexpr std::string_view special = " \t\n\"'$`\\;&|<>()*?[]{}#~!";
    if (cliPath.find_first_of(special) == std::string::npos && !cliPath.empty())
        return cliPath;
    return shellDoubleQuoted(cliPath);
}

// The tool's exit status is saved and returned after release, so callers of the wrapper see the
// real program's status. "$@" forwards every argument unchanged. The plain tool name inside the
// script finds the program on PATH because a non-interactive bash does not expand aliases.
std::string ShellWrapperHook::wrapperScript() const {
    // The hook commands read no input: the program's own standard input stays with it. The
    // wrapper's process id is passed as the agent's, so its assertion ends when it is killed.
    return "#!/usr/bin/env bash\n" + commandWord() + " acquire $$ --tool " + tool +
           " --pid $$ </dev/null\n" + tool + " \"$@\"\nstatus=$?\n" + commandWord() +
           " release $$ --tool " + tool + " </dev/null\nexit $status";
}

std::string ShellWrapperHook::aliasLine() const {
    // Inside single quotes a quote cannot be escaped, so each ' becomes '\'' (close, escaped
    // quote, reopen). The path /home/o'b/... gives alias x='/home/o'\''b/...'.
    std::string quoted;
    for (char c : wrapperPath()) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return "alias " + tool + "='" + quoted + "'";
}

std::string ShellWrapperHook::aliasBlock() const {
    // There is no trailing newline; install adds one before and one after when appending.
    return startMarker() + "\n" + aliasLine() + "\n" + endMarker();
}

// Removes every line that looks like this tool's, not only the lines between markers: both
// markers, any "# velantrix-" comment naming the tool, and any alias of the tool to a "-velantrix"
// path. Lines are compared after trimming blanks, so indented copies go too. All other lines keep
// their order.
std::string ShellWrapperHook::stripAliasBlocks(std::string_view text) const {
    std::vector<std::string> kept;
    for (const auto& line : hookfiles::splitLines(text)) {
        const auto trimmed = hookfiles::trimBlanks(line);
        const bool ours =
            trimmed.starts_with(startMarker()) || trimmed.starts_with(endMarker()) ||
            (trimmed.starts_with("# velantrix-") && contains(trimmed, tool)) ||
            (trimmed.starts_with("alias " + tool + "=") && contains(trimmed, "-velantrix"));
        if (!ours)
            kept.push_back(line);
    }
    return hookfiles::joinLines(kept);
}

HookInstallResult ShellWrapperHook::install(bool dryRun) const {
    struct PlannedWrite {
        std::string path;
        std::string text;
    };
    std::vector<PlannedWrite> rcWrites;
    std::string diff;

    // Every start-up file that exists is edited. The login shell's file is created only when
    // neither exists.
    std::vector<std::string> targets;
    for (const auto& file : rcFiles())
        if (hookfiles::fileExists(file))
            targets.push_back(file);
    if (targets.empty())
        targets.push_back(loginShellStartupFile());

    for (const auto& target : targets) {
        // An unreadable start-up file is never replaced as if it were empty.
        const std::string text = hookfiles::readTextForEdit(target);
        // Already current: the marker is present and so is the exact alias line for the present
        // wrapper path.
        if (contains(text, startMarker()) && contains(text, aliasLine()))
            continue;
        // An older block is stripped before the new one is appended, so repeated installs leave
        // one block. A file without the marker is appended to unchanged: "export A=1" becomes
        // "export A=1\n" followed by the block and "\n".
        const std::string base = contains(text, startMarker()) ? stripAliasBlocks(text) : text;
        rcWrites.push_back({target, base + "\n" + aliasBlock() + "\n"});
        diff += "+ " + target + ": alias block\n" + aliasBlock() + "\n";
    }

    const std::string script = wrapperScript();
    const auto existing = hookfiles::readUTF8Text(wrapperPath());
    // The wrapper is current only if it reads and matches the script exactly. An unreadable
    // wrapper counts as not current and is rewritten.
    const bool wrapperCurrent = existing && *existing == script;
    if (wrapperCurrent && rcWrites.empty())
        return {"already installed", "(unchanged)"};
    if (!wrapperCurrent)
        diff += "+ " + wrapperPath() + " (wrapper script)\n" + script + "\n";

    if (!dryRun) {
        // The wrapper goes first, so an alias never points at a missing program.
        if (!wrapperCurrent) {
            hookfiles::createParentDirectory(wrapperPath());
            hookfiles::writeString(script, wrapperPath());
            // Sets mode 0755. The error_code overload does not throw, so a failure here still lets
            // the start-up files be written.
            std::error_code ignored;
            fs::permissions(wrapperPath(),
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            ignored);
        }
        for (const auto& write : rcWrites)
            hookfiles::writeString(write.text, write.path);
    }
    // A dry run returns the same message and diff without touching any file.
    return {"installed " + tool + "-velantrix wrapper + alias", diff};
}

HookInstallResult ShellWrapperHook::uninstall(bool dryRun) const {
    std::string diff;
    for (const auto& file : rcFiles()) {
        const auto text = hookfiles::readUTF8Text(file);
        // Absent or unreadable files are skipped, and only files the strip actually changes are
        // written back.
        if (!text)
            continue;
        const std::string stripped = stripAliasBlocks(*text);
        if (stripped == *text)
            continue;
        diff += "- " + file + ": removed alias block\n";
        if (!dryRun)
            hookfiles::writeString(stripped, file);
    }
    std::error_code error;
    // symlink_status also sees a dangling symlink at the wrapper path, so it is removed too. On
    // error, exists is false and nothing is removed.
    if (fs::exists(fs::symlink_status(wrapperPath(), error))) {
        diff += "- " + wrapperPath() + "\n";
        if (!dryRun)
            fs::remove(wrapperPath(), error);
    }
    // An empty diff means neither an alias block nor a wrapper was found.
    if (diff.empty())
        return {"nothing to remove", "(unchanged)"};
    return {"removed " + tool + " wrapper + alias", diff};
}

HookInstallState ShellWrapperHook::installState() const {
    const auto wrapper = hookfiles::readUTF8Text(wrapperPath());
    // The texts of the start-up files that carry the block's marker.
    std::vector<std::string> marked;
    for (const auto& file : rcFiles()) {
        auto text = hookfiles::readUTF8Text(file);
        if (text && contains(*text, startMarker()))
            marked.push_back(std::move(*text));
    }
    // notInstalled only when no start-up file has the marker and no wrapper can be read. A wrapper
    // without a marked file, a marker without a wrapper, or a wrapper whose text differs from the
    // current script are all modifiedExternally.
    if (marked.empty() && !wrapper)
        return HookInstallState::notInstalled;
    if (!wrapper || *wrapper != wrapperScript() || marked.empty())
        return HookInstallState::modifiedExternally;
    // Every marked file must hold the current alias line. Unmarked files are not checked.
    for (const auto& text : marked)
        if (!contains(text, aliasLine()))
            return HookInstallState::modifiedExternally;
    return HookInstallState::installed;
}

}  // namespace velantrix
