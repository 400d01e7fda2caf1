/*
 * Gives each agent kind its raw name, display name and process names by indexing a fixed catalogue
 * with the enumeration's value, and derives name sets and a process-name index from it. identify
 * looks a process up by name first, then by marker components of its executable path. The isPi
 * overloads test the environment and the arguments, and matchSignature tests command lines against
 * each case's signatures in catalogue order. The gateway and signature data belong to
 * Value::hermes alone.
 */
#include "shared/model/AgentKind.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "shared/model/PathComponents.hpp"

namespace velantrix {

namespace {

struct Entry {
    std::string rawValue;
    std::string displayName;
    std::vector<std::string> processNames;
};

// One entry per case, in the order of AgentKind::Value.
const std::array<Entry, 9>& catalogue() {
    // Entries must stay in the order of AgentKind::Value, and the size must stay nine, because
    // entryOf indexes by the enumerator's number. Reordering either side gives cases the wrong
    // names.
    static const std::array<Entry, 9> entries{{
        {"claude-code", "Claude Code", {"claude"}},
        {"codex", "Codex", {"codex", "codex-aarch64-apple-darwin", "codex-x86_64-apple-darwin"}},
        {"cursor", "Cursor", {"cursor", "Cursor"}},
        {"gemini-cli", "Gemini CLI", {"gemini"}},
        {"aider", "Aider", {"aider"}},
        {"hermes", "Hermes", {"hermes"}},
        {"opencode", "OpenCode", {"opencode", "opencode.exe"}},
        {"cline", "Cline", {"cline"}},
        {"pi", "Pi", {"pi"}},
    }};
    return entries;
}

const Entry& entryOf(AgentKind kind) {
    // claudeCode is 0 and reads entries[0]; pi is 8 and reads entries[8].
    return catalogue()[static_cast<std::size_t>(kind.value())];
}

}  // namespace

const std::vector<AgentKind>& AgentKind::allCases() {
    // Same order as the catalogue, which also fixes the order in which fromRawValue,
    // processNameIndex and matchSignature try cases.
    static const std::vector<AgentKind> cases{claudeCode, codex,    cursor, geminiCLI, aider,
                                              hermes,     openCode, cline,  pi};
    return cases;
}

std::optional<AgentKind> AgentKind::fromRawValue(std::string_view rawValue) {
    // An exact comparison over nine entries, so "Codex" or "codex " gives absent.
    for (AgentKind kind : allCases())
        if (entryOf(kind).rawValue == rawValue)
            return kind;
    return std::nullopt;
}

const std::string& AgentKind::rawValue() const {
    return entryOf(*this).rawValue;
}

const std::string& AgentKind::displayName() const {
    return entryOf(*this).displayName;
}

const std::vector<std::string>& AgentKind::processNames() const {
    return entryOf(*this).processNames;
}

const std::set<std::string>& AgentKind::allProcessNames() {
    // Built once on first use; a function-local static is initialised once even under concurrent
    // calls. The set drops duplicate names.
    static const std::set<std::string> names = [] {
        std::set<std::string> all;
        for (AgentKind kind : allCases())
            all.insert(kind.processNames().begin(), kind.processNames().end());
        return all;
    }();
    return names;
}

const std::map<std::string, AgentKind>& AgentKind::processNameIndex() {
    static const std::map<std::string, AgentKind> index = [] {
        std::map<std::string, AgentKind> byName;
        for (AgentKind kind : allCases())
            for (const std::string& name : kind.processNames())
                byName.emplace(name, kind);  // the first case to name a process keeps it
        return byName;
    }();
    return index;
}

const std::set<std::string>& AgentKind::pathMarkerNames() {
    // Only "claude" is a marker, so /usr/lib/claude/bin/node is identified as claudeCode when
    // path::components yields a "claude" component.
    static const std::set<std::string> markers{"claude"};
    return markers;
}

std::optional<AgentKind> AgentKind::identify(std::string_view processName,
                                             std::string_view executablePath) {
    const auto& index = processNameIndex();
    // An exact, case-sensitive name match wins before any path is looked at.
    if (auto it = index.find(std::string(processName)); it != index.end())
        return it->second;
    for (std::string_view component : path::components(executablePath)) {
        const std::string name(component);
        if (!pathMarkerNames().contains(name))
            continue;
        // A marker counts only if it is also a process name in the index.
        if (auto it = index.find(name); it != index.end())
            return it->second;
    }
    return std::nullopt;
}

bool AgentKind::isPi(const Environment& environment) {
    // Only the exact text "true" counts; "1" or "TRUE" do not.
    if (auto it = environment.find("PI_CODING_AGENT");
        it != environment.end() && it->second == "true")
        return true;
    if (auto it = environment.find("AI_AGENT"); it != environment.end() && it->second == "pi")
        return true;
    return false;
}

bool AgentKind::isPi(const std::vector<std::string>& arguments) {
    // Index 0, the program itself, is skipped. ["node", "/opt/x/pi"] is true, while ["pi"] alone
    // is false.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (path::lastComponent(argument) == "pi" ||
            argument.find("pi-coding-agent") != std::string::npos)
            return true;
    }
    return false;
}

std::optional<AgentKind> AgentKind::matchSignature(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        return std::nullopt;
    const auto inSomeArgument = [&](const std::string& text) {
        return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
            return argument.find(text) != std::string::npos;
        });
    };
    // The first case in catalogue order with a matching signature wins. Each text of a signature
    // must occur in some argument, possibly the same one: ["python", "-m", "hermes_cli.main",
    // "gateway"] matches the first signature.
    for (AgentKind kind : allCases()) {
        const auto signatures = kind.commandLineSignatures();
        if (!signatures)
            continue;
        for (const CommandLineSignature& signature : *signatures)
            if (std::all_of(signature.begin(), signature.end(), inSomeArgument))
                return kind;
    }
    return std::nullopt;
}

bool AgentKind::usesGateway() const {
    return value_ == Value::hermes;
}

std::optional<std::string> AgentKind::gatewayPidFileRelativePath() const {
    if (value_ == Value::hermes)
        return ".hermes/gateway.pid";
    return std::nullopt;
}

std::optional<std::vector<AgentKind::CommandLineSignature>> AgentKind::commandLineSignatures()
    const {
    if (value_ == Value::hermes)
        return std::vector<CommandLineSignature>{{"hermes_cli.main", "gateway"},
                                                 {"hermes_cli.main", "dashboard"}};
    return std::nullopt;
}

json::Json toJSON(AgentKind kind) {
    // The JSON value is the raw value as a string.
    return kind.rawValue();
}

AgentKind agentKindFromJSON(const json::Json& value, std::string_view key) {
    // json::toEnum throws json::DecodingError for any text that fromRawValue does not know.
    return json::toEnum(value, key, AgentKind::fromRawValue);
}

}  // namespace velantrix
