/*
 * Implements the shared hook values: the host snapshot read from the running process, the
 * user-facing texts for HookSkipReason and file obstacles, the string form of HookInstallState
 * with its JSON conversions, and two helpers that turn text into one POSIX shell word.
 * Descriptions are built once, in the HookSkipReason constructor, so what() and errorDescription()
 * only return stored text. The static factories are the way to pick a Kind, since the constructor
 * is private.
 */
#include "shared/hooks/HookTypes.hpp"

#include "platform/FileSystem.hpp"
#include "platform/Paths.hpp"
#include "shared/model/Json.hpp"

namespace velantrix {

HookHost HookHost::current() {
    HookHost host;
    host.searchPath = environmentVariable("PATH");
    host.processHome = homeDirectory();
    host.extraProgramFolders = {"/usr/local/bin", "/snap/bin", "/home/linuxbrew/.linuxbrew/bin"};
    host.cursorInstallFolders = {"/opt/cursor", "/usr/share/cursor"};
    host.loginShell = environmentVariable("SHELL");
    host.configHome = environmentVariable("XDG_CONFIG_HOME");
    return host;
}

std::optional<std::string> describeFileObstacle(const std::string& path, FileObstacle obstacle) {
    switch (obstacle) {
        case FileObstacle::none:
            break;
        case FileObstacle::notARegularFile:
            return path +
                   " exists but isn't a regular file (a pipe, a device or a socket) \u2014 remove "
                   "it, then retry.";
        case FileObstacle::tooLarge:
            // The limit is shown in whole MiB using integer division, so a limit of 10485760 bytes
            // reads as 10 MiB and any remainder is dropped.
            return path + " exists but is larger than " +
                   std::to_string(kMaxFileBytes / (1024 * 1024)) +
                   " MiB \u2014 fix or remove it, then retry.";
    }
    // Reached only for none, which breaks out of the switch.
    return std::nullopt;
}

HookSkipReason::HookSkipReason(Kind kind, std::string argument, FileObstacle obstacle,
                               const std::string& notAnObject)
    : kind_(kind), argument_(std::move(argument)) {
    switch (kind_) {
        case Kind::unsupportedHere:
            description_ = argument_;
            break;
        case Kind::configUnreadable:
            // An obstacle wins over the non-object text, which wins over the generic invalid-JSON
            // message. For example, path p with notAnObject "an array" reads "p is an array — fix
            // or remove it, then retry."
            if (const auto described = describeFileObstacle(argument_, obstacle))
                description_ = *described;
            else if (!notAnObject.empty())
                description_ =
                    argument_ + " is " + notAnObject + " \u2014 fix or remove it, then retry.";
            else
                description_ =
                    argument_ + " exists but isn't valid JSON \u2014 fix or remove it, then retry.";
            break;
        case Kind::concurrentModification:
            description_ =
                argument_ + " changed while updating it (the agent may be running) \u2014 retry.";
            break;
        case Kind::notInstalled:
            // The argument is empty for this kind, so the text names no path.
            description_ = "The agent isn't installed on this system.";
            break;
    }
}

HookSkipReason HookSkipReason::unsupportedHere(std::string text) {
    return HookSkipReason(Kind::unsupportedHere, std::move(text));
}
HookSkipReason HookSkipReason::configUnreadable(std::string path, FileObstacle obstacle,
                                                const std::string& notAnObject) {
    return HookSkipReason(Kind::configUnreadable, std::move(path), obstacle, notAnObject);
}
HookSkipReason HookSkipReason::concurrentModification(std::string path) {
    return HookSkipReason(Kind::concurrentModification, std::move(path));
}
HookSkipReason HookSkipReason::notInstalled() {
    return HookSkipReason(Kind::notInstalled, "");
}

std::string_view rawValue(HookInstallState state) {
    switch (state) {
        case HookInstallState::installed:
            return "installed";
        case HookInstallState::notInstalled:
            return "notInstalled";
        case HookInstallState::modifiedExternally:
            return "modifiedExternally";
        case HookInstallState::configUnreadable:
            return "configUnreadable";
    }
    // Fallback after the switch, for a value outside the four enumerators.
    return "notInstalled";
}

std::optional<HookInstallState> hookInstallStateFromRaw(std::string_view raw) {
    // Each state's raw value is tried in turn, so the accepted strings are exactly those rawValue
    // produces, and matching is case-sensitive.
    for (auto state : {HookInstallState::installed, HookInstallState::notInstalled,
                       HookInstallState::modifiedExternally, HookInstallState::configUnreadable})
        if (rawValue(state) == raw)
            return state;
    return std::nullopt;
}

void to_json(nlohmann::json& out, HookInstallState state) {
    out = std::string(rawValue(state));
}

void from_json(const nlohmann::json& in, HookInstallState& state) {
    // A non-string or an unknown word throws instead of falling back, so a corrupt stored state is
    // never read as notInstalled.
    if (!in.is_string())
        throw json::DecodingError("install state is not a string");
    auto parsed = hookInstallStateFromRaw(in.get<std::string>());
    if (!parsed)
        throw json::DecodingError("unknown install state '" + in.get<std::string>() + "'");
    state = *parsed;
}

std::string shellQuotedCLIPath(std::string_view path) {
    // An empty path starts as not bare, so it is written as '' rather than vanishing from the
    // command.
    bool bare = !path.empty();
    for (char c : path) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '/' || c == '.' || c == '-';
        if (!safe) {
            bare = false;
            break;
        }
    }
    if (bare)
        return std::string(path);
    // Inside single quotes only the quote itself is special, so it is closed, escaped and
    // reopened: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : path) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string shellDoubleQuoted(std::string_view text) {
    std::string word = "\"";
    for (char c : text) {
        // Only these four characters keep a meaning inside POSIX double quotes, so escaping them
        // leaves the word literal; a$b becomes "a\$b".
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            word += '\\';
        word += c;
    }
    word += '"';
    return word;
}

}  // namespace velantrix
