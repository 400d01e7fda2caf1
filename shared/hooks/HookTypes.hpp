#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The values every hook mechanism shares: the host it looks at, the context it works in, its
// result, the reasons it refuses, and the four-valued installation state.
namespace velantrix {

// What the installer looks at outside the agents' own files. Production code takes the running
// process's view (`current()`); tests point every field at a temporary home.
struct HookHost {
    // The value of PATH (absent when the variable is unset).
    std::optional<std::string> searchPath;
    // The process's own home folder: its ~/.local/bin is searched for programs, whatever home
    // the hook context names.
    std::string processHome;
    // Folders searched after PATH, before processHome + "/.local/bin".
    std::vector<std::string> extraProgramFolders;
    // Absolute folders whose existence counts as Cursor being installed (besides the program
    // on the search path, the configuration folder and an AppImage in processHome/Applications).
    std::vector<std::string> cursorInstallFolders;
    // The user's login shell (the value of SHELL), absent when unknown.
    std::optional<std::string> loginShell;
    // The value of XDG_CONFIG_HOME, absent when unset; agents that follow it keep their
    // configuration there.
    std::optional<std::string> configHome;

    static HookHost current();
};

// What every integration operation receives: the tool's path written into hook commands and the
// home folder under which every agent configuration path is formed.
struct HookContext {
    std::string cliPath;
    std::string homeRoot;
    HookHost host;
};

struct HookInstallResult {
    std::string summary;
    std::string diff;

    bool operator==(const HookInstallResult&) const = default;
};

// What, besides its content, keeps a file that exists from being read: it is no regular file
// (a pipe, a device, a socket) or it is beyond the size a file is read to.
enum class FileObstacle { none, notARegularFile, tooLarge };

// Why an install or uninstall did not go ahead; thrown.
class HookSkipReason : public std::exception {
  public:
    enum class Kind { unsupportedHere, configUnreadable, concurrentModification, notInstalled };

    static HookSkipReason unsupportedHere(std::string text);
    // The file at path cannot be taken as a JSON object; with an obstacle, or for valid JSON
    // that is no object what it holds instead (json::notAnObject), the description says what it
    // is instead of calling it invalid JSON.
    static HookSkipReason configUnreadable(std::string path,
                                           FileObstacle obstacle = FileObstacle::none,
                                           const std::string& notAnObject = {});
    static HookSkipReason concurrentModification(std::string path);
    static HookSkipReason notInstalled();

    Kind kind() const { return kind_; }
    // The case's text: the message of unsupportedHere, the path of the two file cases.
    const std::string& argument() const { return argument_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    HookSkipReason(Kind kind, std::string argument, FileObstacle obstacle = FileObstacle::none,
                   const std::string& notAnObject = {});
    Kind kind_;
    std::string argument_;
    std::string description_;
};

// The description of a file at path that exists but is not read because of the obstacle, for
// a file the user has to fix; none without an obstacle.
std::optional<std::string> describeFileObstacle(const std::string& path, FileObstacle obstacle);

enum class HookInstallState { installed, notInstalled, modifiedExternally, configUnreadable };

std::string_view rawValue(HookInstallState state);
std::optional<HookInstallState> hookInstallStateFromRaw(std::string_view raw);
void to_json(nlohmann::json& out, HookInstallState state);
// Throws json::DecodingError for any text that is not one of the four raw values.
void from_json(const nlohmann::json& in, HookInstallState& state);

// The tool's path as the first word of a hook command run by a POSIX shell: bare when it holds
// only ASCII letters, digits and "_/.-", else in single quotes with each quote written '\''.
std::string shellQuotedCLIPath(std::string_view path);

// The text as one word of a POSIX shell in double quotes, with "\", "$", "`" and the double quote
// escaped: nothing in it is expanded or run.
std::string shellDoubleQuoted(std::string_view text);

}  // namespace velantrix
