/*
 * Wires Hermes through two files: a managed block of shell hooks in config.yaml, bounded by start
 * and end marker lines, and matching approvals in the shell-hooks allowlist JSON. The same acquire
 * and release commands feed both, with managedBlock writing them as YAML and hooksWritten turning
 * them into event/command approvals. Install writes or replaces the block, then refreshes the
 * allowlist. Uninstall strips the block and revokes own approvals, each on its own. installState
 * requires both commands on non-comment lines, the exact block, and every approval.
 */
#include "shared/hooks/HermesIntegration.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "shared/hooks/HookFiles.hpp"
#include "shared/model/Json.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {

namespace {

using hookfiles::Json;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

struct Hook {
    std::string event;
    std::string command;
};

// Acquire is hooked on two events and release on one, in the same order as the block's lines.
std::array<Hook, 3> hooksWritten(const HookContext& context) {
    const std::string acquire = HermesIntegration::hookCommand(context, "acquire");
    return {Hook{"on_session_start", acquire}, Hook{"pre_gateway_dispatch", acquire},
            Hook{"on_session_end", HermesIntegration::hookCommand(context, "release")}};
}

// The command as it appears inside the YAML double-quoted value, so that Hermes reads back
// exactly the command that is approved and each value stays on its own line: "\" and the double
// quote escaped, and every character YAML takes as a line break or refuses in a file written as
// an escape: the controls (C0, DEL, and C1 with NEL, U+0080 to U+009F, which UTF-8 writes as
// 0xC2 and the code) and the line and paragraph separators (0xE2 0x80 0xA8 and 0xA9). The command
// must be valid UTF-8.
std::string yamlEscaped(std::string_view command) {
    constexpr std::string_view separators[] = {"\xe2\x80\xa8", "\xe2\x80\xa9"};
    constexpr std::string_view separatorEscapes[] = {"\\u2028", "\\u2029"};
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const std::string_view rest = command.substr(i);
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(rest[at]); };
        // The size check keeps a lone 0xC2 at the very end from reading past the command.
        const bool c1 = byte(0) == 0xc2 && rest.size() > 1 && byte(1) < 0xa0;
        if (byte(0) < 0x20 || byte(0) == 0x7f || c1) {
            const unsigned char code = c1 ? byte(1) : byte(0);
            // Example: a tab (0x09) becomes \x09 and DEL becomes \x7f. For a C1 pair the escape
            // carries the second byte, so 0xC2 0x85 becomes \x85.
            out += {'\\', 'x', digits[code >> 4], digits[code & 0xf]};
            // Skips the second byte of a C1 pair; the loop's own increment covers the first.
            i += c1 ? 1 : 0;
        } else if (rest.starts_with(separators[0]) || rest.starts_with(separators[1])) {
            out += separatorEscapes[rest.starts_with(separators[1]) ? 1 : 0];
            // Skips the two remaining bytes of the three-byte separator.
            i += 2;
        } else {
            // A backslash becomes two backslashes, and a double quote gets one backslash in front.
            if (rest[0] == '\\' || rest[0] == '"')
                out += '\\';
            out += rest[0];
        }
    }
    return out;
}

// An approval is own only if its command passes isOwnHookCommand and also names --tool hermes.
bool isOwnApproval(const Json& entry) {
    const auto command = hookfiles::stringAt(entry, "command");
    return command && hookfiles::isOwnHookCommand(std::optional<std::string_view>(*command)) &&
           contains(*command, "--tool hermes");
}

// Both event and command must be equal; an entry missing either one never matches.
bool approves(const Json& entry, const Hook& hook) {
    return hookfiles::stringAt(entry, "event") == hook.event &&
           hookfiles::stringAt(entry, "command") == hook.command;
}

bool hasApproval(const Json& approvals, const Hook& hook) {
    return std::any_of(approvals.begin(), approvals.end(),
                       [&](const Json& entry) { return approves(entry, hook); });
}

// The block's lines appear one after another, exactly as they would be written.
bool holdsBlock(std::string_view text, std::string_view block) {
    const auto lines = hookfiles::splitLines(text);
    const auto wanted = hookfiles::splitLines(block);
    // The search is line-wise, so the block counts only when its lines appear contiguously and in
    // order; any change in indentation breaks the match.
    return std::search(lines.begin(), lines.end(), wanted.begin(), wanted.end()) != lines.end();
}

// Puts this system's approvals into Hermes's allowlist (unless dryRun); returns the allowlist's
// text as written.
std::string approveInAllowlist(const HookContext& context, bool dryRun) {
    const std::string path = HermesIntegration::allowlistPath(context);
    const auto read = hookfiles::readJSONForEdit(path);
    const auto hooks = hooksWritten(context);
    Json document = read.object;
    Json kept = Json::array();
    // Own approvals that match a current hook are kept in place, and foreign entries are always
    // kept. Own approvals with any other event or command, for example an older tool path, are
    // dropped.
    if (Json* approvals = hookfiles::listAt(document, "approvals")) {
        for (auto& entry : *approvals) {
            const bool current = std::any_of(hooks.begin(), hooks.end(), [&](const Hook& hook) {
                return approves(entry, hook);
            });
            if (!isOwnApproval(entry) || current)
                kept.push_back(std::move(entry));
        }
    }
    // Each current hook still lacking an approval is then appended, so a second install adds
    // nothing.
    for (const auto& hook : hooks)
        if (!hasApproval(kept, hook))
            kept.push_back(Json{{"event", hook.event}, {"command", hook.command}});
    document["approvals"] = std::move(kept);
    if (!dryRun) {
        hookfiles::createParentDirectory(path);
        hookfiles::writeJSONObject(document, path, read.asExpected());
    }
    // The pretty text is returned even in a dry run, so the diff shows what would be written.
    return json::dumpPretty(document);
}

// Takes this system's approvals out of Hermes's allowlist. A file that holds none is left as it
// is. Returns whether there were any (written away unless dryRun).
bool revokeApprovals(const HookContext& context, bool dryRun) {
    const std::string path = HermesIntegration::allowlistPath(context);
    const auto read = hookfiles::readJSONForEdit(path);
    // A missing allowlist, or one without own approvals, is not written and yields false.
    if (read.isAbsent())
        return false;
    Json document = read.object;
    Json* approvals = hookfiles::listAt(document, "approvals");
    if (approvals == nullptr || std::none_of(approvals->begin(), approvals->end(), isOwnApproval))
        return false;
    Json kept = Json::array();
    for (auto& entry : *approvals)
        if (!isOwnApproval(entry))
            kept.push_back(std::move(entry));
    *approvals = std::move(kept);
    if (!dryRun)
        hookfiles::writeJSONObject(document, path, read.asExpected());
    return true;
}

}  // namespace

std::string HermesIntegration::allowlistPath(const HookContext& context) {
    return context.homeRoot + "/.hermes/shell-hooks-allowlist.json";
}

std::string HermesIntegration::hookCommand(const HookContext& context, std::string_view verb) {
    // A path containing a single quote goes through shellDoubleQuoted; any other path is wrapped
    // in single quotes. Example: /opt/x/tool gives '/opt/x/tool' acquire --tool hermes.
    const std::string path = contains(context.cliPath, "'") ? shellDoubleQuoted(context.cliPath)
                                                            : "'" + context.cliPath + "'";
    return path + " " + std::string(verb) + " --tool hermes";
}

std::string HermesIntegration::managedBlock(const HookContext& context) {
    const std::string acquire =
        "    - command: \"" + yamlEscaped(hookCommand(context, "acquire")) + "\"";
    const std::string release =
        "    - command: \"" + yamlEscaped(hookCommand(context, "release")) + "\"";
    // The start marker sits right under hooks:, before the events, and the end marker follows the
    // last command line. This layout is what stripManagedBlock looks for.
    return "hooks:\n" + std::string(startMarker) + "\n  on_session_start:\n" + acquire +
           "\n  pre_gateway_dispatch:\n" + acquire + "\n  on_session_end:\n" + release + "\n" +
           std::string(endMarker);
}

std::vector<std::string> HermesIntegration::nonCommentLines(std::string_view text) {
    std::vector<std::string> kept;
    // Lines whose first non-blank character is # are dropped, so a commented-out copy of the hooks
    // does not count in installState.
    for (auto& line : hookfiles::splitLines(text))
        if (!hookfiles::trimBlanks(line).starts_with("#"))
            kept.push_back(std::move(line));
    return kept;
}

std::string HermesIntegration::stripManagedBlock(std::string_view text) {
    std::vector<std::string> kept;
    bool inside = false;
    // Inside the markers, only the three event keys, command lines naming velantrix and blank
    // lines are dropped. The first other line ends the region and is kept, as is everything after
    // it except the end marker.
    for (auto& line : hookfiles::splitLines(text)) {
        if (contains(line, startMarker)) {
            inside = true;
            continue;
        }
        if (contains(line, endMarker)) {
            inside = false;
            continue;
        }
        if (inside) {
            const auto trimmed = hookfiles::trimBlanks(line);
            const bool ours =
                trimmed.starts_with("on_session_start:") ||
                trimmed.starts_with("pre_gateway_dispatch:") ||
                trimmed.starts_with("on_session_end:") ||
                (trimmed.starts_with("- command:") && contains(trimmed, "velantrix")) ||
                trimmed.empty();
            if (ours)
                continue;
            inside = false;
        }
        kept.push_back(std::move(line));
    }
    // An emptied top-level hooks: stays valid YAML as an empty mapping. Whether it still has a
    // child is decided by the next line that carries something: blank lines and comments are
    // no children.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Only an exact, unindented hooks: line is considered.
        if (kept[i] != "hooks:")
            continue;
        bool hasChild = false;
        for (std::size_t j = i + 1; j < kept.size(); ++j) {
            const auto trimmed = hookfiles::trimBlanks(kept[j]);
            if (trimmed.empty() || trimmed.starts_with("#"))
                continue;
            // Example: after stripping, hooks: followed directly by model: x becomes hooks: {},
            // because the next line is not indented.
            hasChild = kept[j].front() == ' ' || kept[j].front() == '\t';
            break;
        }
        if (!hasChild)
            kept[i] = "hooks: {}";
    }
    return hookfiles::joinLines(kept);
}

bool HermesIntegration::isInstalled(const HookContext& context) const {
    // Presence means only that a .hermes entry exists under the home root.
    return hookfiles::fileExists(context.homeRoot + "/.hermes");
}

std::string HermesIntegration::configPath(const HookContext& context) const {
    return context.homeRoot + "/.hermes/config.yaml";
}

HookInstallResult HermesIntegration::install(const HookContext& context, bool dryRun) const {
    // Hermes reads its configuration as UTF-8 text: a path that is not would make the whole
    // file unreadable to it.
    if (!text::isValidUtf8(context.cliPath))
        throw HookSkipReason::unsupportedHere(
            "The tool's path " + text::replacingInvalidUtf8(context.cliPath) +
            " isn't valid UTF-8, which Hermes's configuration must be \u2014 move the tool, then "
            "retry.");
    const std::string config = configPath(context);
    const std::string block = managedBlock(context);
    std::string text = hookfiles::readTextForEdit(config);
    std::string diff;
    std::string summary;
    const std::string wired = "wired Hermes on_session_start/on_session_end shell hooks";

    // Already installed needs both the marker and the exact block. Otherwise any old managed block
    // is stripped first, which can leave hooks: {} for the new block to fill.
    if (contains(text, startMarker) && holdsBlock(text, block)) {
        summary = "already installed";
    } else {
        if (contains(text, startMarker))
            text = stripManagedBlock(text);
        auto lines = hookfiles::splitLines(text);
        // A hooks: {} line, whether left by stripping or already in the file, is replaced by the
        // block, whose first line is hooks:.
        auto emptyHooks = std::find(lines.begin(), lines.end(), "hooks: {}");
        if (emptyHooks != lines.end()) {
            *emptyHooks = block;
            if (!dryRun)
                hookfiles::writeString(hookfiles::joinLines(lines), config);
            diff += "~ " + config + ": set hooks.on_session_start/on_session_end\n" + block + "\n";
        } else if (std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                       return line.starts_with("hooks:");
                   })) {
            return {
                "Hermes config already has a hooks: section \u2014 add "
                "on_session_start/on_session_end manually (see docs)",
                diff};
        } else {
            // Example: text "model: x" becomes that line, a newline, the block and a final
            // newline; an empty text gets just the block and a newline.
            const std::string updated = text + (text.empty() ? "" : "\n") + block + "\n";
            if (!dryRun) {
                hookfiles::createParentDirectory(config);
                hookfiles::writeString(updated, config);
            }
            diff += "+ " + config + ": hooks block\n" + block + "\n";
        }
        summary = wired;
    }
    // This also runs when the block is already installed, so a missing approval is restored
    // without writing config.yaml.
    const std::string allowlist = approveInAllowlist(context, dryRun);
    diff += "~ " + allowlistPath(context) + ": approve acquire/release\n" + allowlist;
    return {summary, diff};
}

HookInstallResult HermesIntegration::uninstall(const HookContext& context, bool dryRun) const {
    const std::string config = configPath(context);
    std::string diff;
    bool hooksRemoved = false;
    // Only a readable file containing the start marker is rewritten; otherwise hooksRemoved stays
    // false.
    if (const auto text = hookfiles::readUTF8Text(config); text && contains(*text, startMarker)) {
        if (!dryRun)
            hookfiles::writeString(stripManagedBlock(*text), config);
        diff = "~ " + config + ": removed velantrix hooks";
        hooksRemoved = true;
    }
    // Approvals are revoked even when no block was found, so a leftover allowlist is still
    // cleaned.
    const bool approvalsRevoked = revokeApprovals(context, dryRun);
    if (approvalsRevoked)
        diff += (hooksRemoved ? "\n~ " : "~ ") + allowlistPath(context) +
                ": revoke velantrix approvals";
    if (hooksRemoved)
        return {"removed Hermes hooks", diff};
    if (approvalsRevoked)
        return {"revoked Hermes's approvals of velantrix hooks", diff};
    return {"nothing to remove", "(unchanged)"};
}

HookInstallState HermesIntegration::installState(const HookContext& context) const {
    const auto text = hookfiles::readUTF8Text(configPath(context));
    if (!text)
        return HookInstallState::notInstalled;
    const auto lines = nonCommentLines(*text);
    auto inLines = [&](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return contains(line, part); });
    };
    const bool acquire = inLines(yamlEscaped(hookCommand(context, "acquire")));
    const bool release = inLines(yamlEscaped(hookCommand(context, "release")));
    if (acquire || release) {
        // One command without the other, or commands present outside the exact block, reads as
        // modified.
        if (!acquire || !release || !holdsBlock(*text, managedBlock(context)))
            return HookInstallState::modifiedExternally;
        const auto allowlist = hookfiles::readJSONObject(allowlistPath(context));
        const Json* approvals = hookfiles::listAt(allowlist.object, "approvals");
        // From here the config matches, so an unreadable allowlist, one that is not an object, or
        // one with no approvals list reports modified; so does any missing approval.
        if (allowlist.status != hookfiles::JsonFileRead::Status::object || approvals == nullptr)
            return HookInstallState::modifiedExternally;
        for (const auto& hook : hooksWritten(context))
            if (!hasApproval(*approvals, hook))
                return HookInstallState::modifiedExternally;
        return HookInstallState::installed;
    }
    // When the current commands are absent, a leftover marker or an own Hermes command line still
    // means modified rather than not installed. Such a line might, for example, carry another tool
    // path.
    const bool ownLine = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return hookfiles::isOwnHookCommand(std::optional<std::string_view>(line)) &&
               contains(line, "--tool hermes");
    });
    return contains(*text, startMarker) || ownLine ? HookInstallState::modifiedExternally
                                                   : HookInstallState::notInstalled;
}

}  // namespace velantrix
