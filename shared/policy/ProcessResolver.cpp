/*
 * Answers questions about running processes through the ProcessTable it holds by reference, so the
 * table must outlive the resolver. Program names come from executable paths, except that an
 * interpreter is named by the script it runs: syntaxOf picks a per-interpreter option table and
 * scriptName walks the argument list, skipping options and their values. Ancestor searches go
 * through walkAncestors, which starts at the parent of the table's start process and stops at a
 * pid below 2, at a process that is its own parent, or after maxAncestorsTested tests. Pid files,
 * child maps and CPU totals reuse the same table calls and never throw; failures end in absent or
 * -1.
 */
#include "shared/policy/ProcessResolver.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "platform/FileSystem.hpp"
#include "shared/model/AgentKind.hpp"
#include "shared/model/Json.hpp"
#include "shared/model/PathComponents.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {
namespace {

// A pid stored as JSON: {"pid": <integer>}, within the int32 range. Booleans are not numbers
// here; a whole number written with a zero fraction counts as an integer.
std::optional<std::int32_t> jsonPid(const json::Json& object) {
    // A missing key and a value that is not a whole number in range both give absent, so a JSON
    // pid file without a usable "pid" never falls back to decimal reading.
    const auto* pid = json::find(object, "pid");
    if (pid == nullptr)
        return std::nullopt;
    // A value that toInt32 rejects throws DecodingError; it is caught here and read as no pid
    // rather than passed on to the caller.
    try {
        return json::toInt32(*pid, "pid");
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

// Decimal text: an optional sign, then ASCII digits only, within the int32
// range.
std::optional<std::int32_t> decimalPid(std::string_view text) {
    bool negative = false;
    // Only one leading sign is stripped, so "+-5" fails at the digit check. A sign alone leaves
    // empty text, which is rejected just below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulates in 64 bits so the running value can exceed the int32 range without overflowing.
    // Leading zeros are harmless: "0042" gives 42.
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // The cap is the magnitude of the int32 minimum, so "-2147483648" still parses and the
        // loop stops long before int64 could overflow on a long digit string.
        if (value > 2147483648LL)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    // Rejects the one positive value the loop lets through: "2147483648" reaches 2147483648, is
    // not negated, and is above the int32 maximum, so it gives absent.
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// How an interpreter's command line names the script it runs.
struct InterpreterSyntax {
    // Options whose value is the next argument (unless written as --option=value).
    std::set<std::string_view> valueOptions;
    // Options after which the interpreter runs code of the command line, not a script.
    std::set<std::string_view> inlineCodeOptions;
    // Whether a first word "run" comes before the script (bun run x, deno run x).
    bool runSubcommand = false;
    // Python's short options, which may be grouped (-uB) and carry their value attached (-Wd).
    bool pythonShortOptions = false;
};

const InterpreterSyntax& nodeSyntax() {
    // Only the part of a word before "=" is looked up, so "--require=x" takes no next word. An
    // option missing from the first set is treated as a flag, and the word after it would be read
    // as the script.
    static const InterpreterSyntax syntax{{"-r",
                                           "--require",
                                           "--import",
                                           "--loader",
                                           "--experimental-loader",
                                           "-C",
                                           "--conditions",
                                           "--input-type",
                                           "--env-file",
                                           "--env-file-if-exists",
                                           "--title",
                                           "--redirect-warnings",
                                           "--disable-warning",
                                           "--watch-path",
                                           "--report-dir",
                                           "--report-directory",
                                           "--report-filename",
                                           "--report-signal",
                                           "--diagnostic-dir",
                                           "--cpu-prof-dir",
                                           "--cpu-prof-name",
                                           "--heap-prof-dir",
                                           "--heap-prof-name",
                                           "--icu-data-dir",
                                           "--openssl-config",
                                           "--tls-keylog",
                                           "--tls-cipher-list",
                                           "--unhandled-rejections",
                                           "--dns-result-order",
                                           "--experimental-policy",
                                           "--policy-integrity",
                                           "--secure-heap",
                                           "--secure-heap-min",
                                           "--heapsnapshot-signal",
                                           "--localstorage-file",
                                           "--run"},
                                          {"-e", "--eval", "-p", "--print", "-pe"},
                                          false,
                                          false};
    return syntax;
}

const InterpreterSyntax& bunSyntax() {
    // The third field lets one leading "run" pass before the script: for "bun --watch run x.ts",
    // "--watch" is a flag, "run" is skipped and "x.ts" is the script.
    static const InterpreterSyntax syntax{{"--cwd",
                                           "-c",
                                           "--config",
                                           "--env-file",
                                           "-r",
                                           "--preload",
                                           "--require",
                                           "--import",
                                           "--tsconfig-override",
                                           "-d",
                                           "--define",
                                           "-l",
                                           "--loader",
                                           "--conditions",
                                           "--main-fields",
                                           "--port",
                                           "--origin",
                                           "--console-depth",
                                           "--user-agent",
                                           "--dns-result-order",
                                           "--install",
                                           "--shell",
                                           "--jsx-factory",
                                           "--jsx-fragment",
                                           "--jsx-import-source",
                                           "--jsx-runtime"},
                                          {"-e", "--eval", "-p", "--print"},
                                          true,
                                          false};
    return syntax;
}

const InterpreterSyntax& denoSyntax() {
    // Deno has no inline-code options here; only the value options and the leading "run" are
    // handled.
    static const InterpreterSyntax syntax{{"-c", "--config", "--import-map", "--lock", "--cert",
                                           "--location", "--seed", "--ext", "-L", "--log-level"},
                                          {},
                                          true,
                                          false};
    return syntax;
}

const InterpreterSyntax& pythonSyntax() {
    // The one long option that takes a value; all of Python's single-dash options go through
    // pythonShortGroup instead of these sets.
    static const InterpreterSyntax syntax{{"--check-hash-based-pycs"}, {}, false, true};
    return syntax;
}

// python3, or python3.<digits>.
bool isPython3(std::string_view name) {
    if (!text::startsWith(name, "python3"))
        return false;
    // Drops "python3". What remains must be empty, or "." followed by at least one digit:
    // "python3.12" passes, while "python3." and "python3-config" fail.
    name.remove_prefix(7);
    if (name.empty())
        return true;
    if (name.size() < 2 || name.front() != '.')
        return false;
    name.remove_prefix(1);
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names are compared exactly, so "python", "python2" or "node18" are not interpreters and are
// named by their own path.
const InterpreterSyntax* syntaxOf(std::string_view interpreter) {
    if (interpreter == "node" || interpreter == "nodejs")
        return &nodeSyntax();
    if (interpreter == "bun")
        return &bunSyntax();
    if (interpreter == "deno")
        return &denoSyntax();
    if (isPython3(interpreter))
        return &pythonSyntax();
    return nullptr;
}

// What one of Python's short-option words does: -c and -m end the options (inline code, a
// module); -W and -X take a value, attached or in the next word; the rest are flags.
enum class ShortGroup { flags, takesNextWord, runsInlineCodeOrModule };

// Scans the letters after the dash in order, and the first c, m, W or X decides. With W or X, any
// letters after it are its attached value and are not scanned: "-Wc" is a flag group, "-uc" runs
// code, and "-uW" takes the next word.
ShortGroup pythonShortGroup(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
        const char option = word[i];
        if (option == 'c' || option == 'm')
            return ShortGroup::runsInlineCodeOrModule;
        if (option == 'W' || option == 'X')
            return i + 1 < word.size() ? ShortGroup::flags : ShortGroup::takesNextWord;
    }
    return ShortGroup::flags;
}

}  // namespace

// Only the reference is stored; the resolver holds no other state.
ProcessResolver::ProcessResolver(const ProcessTable& table) : table_(table) {}

std::string ProcessResolver::lastPathComponent(std::string_view path) {
    return std::string(path::lastComponent(path));
}

// An empty path counts as absent. Invalid UTF-8 is replaced so the result can be compared and
// stored as text.
std::optional<std::string> ProcessResolver::executablePath(std::int32_t pid) const {
    auto raw = table_.executablePath(pid);
    if (!raw || raw->empty())
        return std::nullopt;
    return text::replacingInvalidUtf8(*raw);
}

std::optional<std::string> ProcessResolver::processName(std::int32_t pid) const {
    const auto path = executablePath(pid);
    if (!path)
        return std::nullopt;
    return nameOf(pid, *path);
}

// Only an interpreter's argument list is read, and only up to maxScriptSearchBytes. When the
// arguments cannot be read or name no script, the interpreter's own file name is returned. For
// "/usr/bin/node /opt/tool/cli.js" the name is "cli.js".
std::string ProcessResolver::nameOf(std::int32_t pid, std::string_view path) const {
    std::string program = lastPathComponent(path);
    if (!isInterpreter(program))
        return program;
    const auto words = table_.arguments(pid, maxScriptSearchBytes);
    if (!words)
        return program;
    if (auto script = scriptName(program, *words))
        return text::replacingInvalidUtf8(*script);
    return program;
}

bool ProcessResolver::isInterpreter(std::string_view programName) {
    return syntaxOf(programName) != nullptr;
}

// Trace: for node with "-r", "ts-node/register", "./src/app.js", the "-r" takes the next word as
// its value, so the result is "app.js".
std::optional<std::string> ProcessResolver::scriptName(std::string_view interpreter,
                                                       const std::vector<std::string>& arguments) {
    const InterpreterSyntax* syntax = syntaxOf(interpreter);
    if (syntax == nullptr)
        return std::nullopt;
    // Starts as seen for interpreters without a run subcommand, so for node a first word "run" is
    // itself taken as the script.
    bool subcommandSeen = !syntax->runSubcommand;
    // Starts at 1 because the first word is the program name.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view word = arguments[i];
        // Everything after "--" is positional, so the word right after it is the script; a
        // trailing "--" names nothing.
        if (word == "--") {
            if (i + 1 < arguments.size())
                return lastPathComponent(arguments[i + 1]);
            return std::nullopt;
        }
        if (word == "-")
            return std::nullopt;  // standard input
        // A lone "-" is handled above, so only words of two or more characters starting with "-"
        // are options.
        if (word.size() > 1 && word.front() == '-') {
            if (syntax->pythonShortOptions && word[1] != '-') {
                switch (pythonShortGroup(word)) {
                    case ShortGroup::runsInlineCodeOrModule:
                        return std::nullopt;
                    case ShortGroup::takesNextWord:
                        // Skips the value word. If the option was the last word, the loop ends and
                        // no script is found.
                        ++i;
                        break;
                    case ShortGroup::flags:
                        break;
                }
                continue;
            }
            // For "--eval=code" the name is "--eval", so inline code is detected even with an
            // attached value. The value is skipped only when the word holds no "=".
            const std::string_view name = word.substr(0, word.find('='));
            if (syntax->inlineCodeOptions.contains(name))
                return std::nullopt;
            if (name.size() == word.size() && syntax->valueOptions.contains(name))
                ++i;
            continue;
        }
        // Only the first positional word may be the "run" subcommand; a second "run" is taken as
        // the script name.
        if (!subcommandSeen) {
            subcommandSeen = true;
            if (word == "run")
                continue;
        }
        const std::string name = lastPathComponent(word);
        // A word that lastPathComponent reduces to empty text names no script, and the search
        // stops there instead of moving on to a later word.
        if (name.empty())
            return std::nullopt;
        return name;
    }
    return std::nullopt;
}

// An exact match on the last component is tried first. Otherwise, only those requested names that
// the agent catalogue also lists as path markers are looked for among all components, so a marker
// name matches a program anywhere under a folder of that name.
bool ProcessResolver::nameMatches(std::string_view path, const std::set<std::string>& names) {
    if (names.contains(lastPathComponent(path)))
        return true;
    std::vector<std::string> markers;
    for (const auto& marker : AgentKind::pathMarkerNames())
        if (names.contains(marker))
            markers.push_back(marker);
    if (markers.empty())
        return false;
    for (const auto component : path::components(path))
        if (std::find(markers.begin(), markers.end(), component) != markers.end())
            return true;
    return false;
}

std::int32_t ProcessResolver::parentPid(std::int32_t pid) const {
    return table_.parentPid(pid);
}

// Identification uses nameOf, so an interpreter process is identified by its script's name
// together with its path.
std::int32_t ProcessResolver::agentRoot(std::int32_t pid) const {
    const auto agentOf = [this](std::int32_t process) -> std::optional<AgentKind> {
        const auto path = executablePath(process);
        if (!path)
            return std::nullopt;
        return AgentKind::identify(nameOf(process, *path), *path);
    };
    const auto agent = agentOf(pid);
    // A process that runs no agent's program is its own root, and no parent is read.
    if (!agent)
        return pid;
    std::int32_t root = pid;
    for (int tested = 0; tested < maxAncestorsTested; ++tested) {
        const std::int32_t parent = table_.parentPid(root);
        // A parent below 2 stops the walk, which covers a failed lookup (-1), 0 and init. A
        // self-parent stops a loop. A parent whose agent is unreadable or different also ends the
        // walk, because absent compares unequal to the engaged agent.
        if (parent < 2 || parent == root || agentOf(parent) != agent)
            break;
        root = parent;
    }
    return root;
}

template <typename Test>
std::int32_t ProcessResolver::walkAncestors(Test test) const {
    // The calling process itself is never tested; the walk begins with its parent.
    std::int32_t current = table_.parentPid(table_.startPid());
    if (current < 2)
        return -1;
    // Counts processes tested. After a failed test, the walk gives up once 16 processes have been
    // tried: the parent and 15 above it.
    for (int tested = 1;; ++tested) {
        if (test(current))
            return current;
        const std::int32_t parent = table_.parentPid(current);
        if (parent < 2 || parent == current || tested >= maxAncestorsTested)
            return -1;
        current = parent;
    }
}

// A process matches by its path (last component or marker folder) or by the name nameOf gives,
// which for an interpreter is its script's file name.
std::int32_t ProcessResolver::findAncestor(const std::set<std::string>& names) const {
    return walkAncestors([&](std::int32_t pid) {
        const auto path = executablePath(pid);
        return path && (nameMatches(*path, names) || names.contains(nameOf(pid, *path)));
    });
}

// A process whose arguments are unreadable or empty is skipped without calling the predicate, and
// the walk goes on to its parent.
std::int32_t ProcessResolver::findAncestor(const ArgumentPredicate& predicate) const {
    return walkAncestors([&](std::int32_t pid) {
        const auto words = arguments(pid);
        return words && predicate(*words);
    });
}

// An empty list counts as absent. Each word has invalid UTF-8 replaced, as executablePath does for
// the path.
std::optional<std::vector<std::string>> ProcessResolver::arguments(std::int32_t pid) const {
    auto words = table_.arguments(pid);
    if (!words || words->empty())
        return std::nullopt;
    for (auto& word : *words)
        word = text::replacingInvalidUtf8(word);
    return words;
}

std::vector<ProcessResolver::ProcessEntry> ProcessResolver::listProcesses() const {
    std::vector<ProcessEntry> entries;
    // Pids below 1 are skipped. A process whose path cannot be read is left out rather than listed
    // without a name, and entries follow the order of listPids.
    for (const std::int32_t pid : table_.listPids()) {
        if (pid < 1)
            continue;
        if (auto path = executablePath(pid)) {
            std::string name = nameOf(pid, *path);
            entries.push_back({pid, std::move(name), std::move(*path)});
        }
    }
    return entries;
}

std::int32_t ProcessResolver::readPid(const std::string& path) const {
    // Only a regular file of a pid file's size is read: a pipe, a device or a huge file must not
    // hold the caller.
    const auto content = readRegularFile(path, maxPidFileBytes);
    if (!content)
        return -1;
    // A JSON object must carry the pid; anything else is read as decimal text.
    const auto parsed = json::tryParse(*content);
    // Only a JSON object is read as JSON. A bare JSON number such as "42" is not an object, so it
    // goes to the decimal reader, which trims whitespace first: "  4242\n" gives 4242.
    const auto pid = parsed && parsed->is_object()
                         ? jsonPid(*parsed)
                         : decimalPid(text::trimWhitespaceAndNewlines(*content));
    if (!pid)
        return -1;
    const std::int32_t value = *pid;
    // A stored pid that is below 1 or no longer alive gives -1, so a stale pid file is treated
    // like a missing one.
    if (value < 1 || !table_.isAlive(value))
        return -1;
    return value;
}

std::int32_t ProcessResolver::pidFromPidFile(const std::string& base,
                                             const std::string& relativePath) const {
    // The file named directly wins; the profiles folders are searched only when it gives no live
    // pid.
    if (const auto pid = readPid(base + "/" + relativePath); pid >= 1)
        return pid;
    // Example: base "/b" and "run/agent.pid" give folder "/b/run" and file name "agent.pid", so
    // the candidates are "/b/run/profiles/<entry>/agent.pid".
    const auto slash = relativePath.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
    const std::string fileName =
        slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
    const std::string folder = directory.empty() ? base : base + "/" + directory;
    const std::string profiles = folder + "/profiles";
    std::error_code error;
    // A missing or unreadable profiles folder gives -1.
    std::filesystem::directory_iterator it(profiles, error);
    if (error)
        return -1;
    std::vector<std::string> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        // An error part-way through the listing abandons the whole search instead of using a
        // partial list.
        if (error)
            return -1;
        entries.push_back(it->path().filename().string());
    }
    // Sorting makes the choice independent of directory order: the first entry in name order
    // holding a live pid wins. Entries that are not folders fail in readPid and are passed over.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries)
        if (const auto pid = readPid(profiles + "/" + entry + "/" + fileName); pid >= 1)
            return pid;
    return -1;
}

ProcessResolver::ChildMap ProcessResolver::childMap() const {
    ChildMap map;
    for (const std::int32_t pid : table_.listPids()) {
        if (pid < 1)
            continue;
        const std::int32_t parent = table_.parentPid(pid);
        // A parent of -1 means the process could not be read. A parent of 0 is kept as a key.
        if (parent < 0)
            continue;  // gone since the listing
        map[parent].push_back(pid);
    }
    return map;
}

std::optional<double> ProcessResolver::cpuSeconds(std::int32_t pid) const {
    return table_.cpuSeconds(pid);
}

std::optional<double> ProcessResolver::cpuSecondsIncludingDescendants(
    std::int32_t pid, const ChildMap& childMap) const {
    const auto root = table_.cpuSeconds(pid);
    if (!root)
        return std::nullopt;
    double total = *root;
    // anyInTree serves here only as a traversal: the test always returns false, so every reachable
    // descendant is visited once. The root is skipped because its seconds are already in the
    // total.
    anyInTree(pid, childMap, [&](std::int32_t process) {
        if (process != pid)
            if (const auto seconds = table_.cpuSeconds(process))
                total += *seconds;
        return false;
    });
    return total;
}

bool ProcessResolver::anyInTree(std::int32_t pid, const ChildMap& childMap,
                                const std::function<bool(std::int32_t)>& test) {
    // The visited set means a pid reached twice, even through a cycle in the map, is tested and
    // expanded only once. The stack makes the order depth-first, with the root first.
    std::unordered_set<std::int32_t> visited;
    std::vector<std::int32_t> stack{pid};
    while (!stack.empty()) {
        const std::int32_t current = stack.back();
        stack.pop_back();
        if (!visited.insert(current).second)
            continue;
        if (test(current))
            return true;
        if (const auto it = childMap.find(current); it != childMap.end())
            stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    return false;
}

}  // namespace velantrix
