#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ProcessTable.hpp"

namespace velantrix {

// Questions about running processes, shared by the daemon and the command-line tool: which
// program a process runs, which ancestor of the caller is an agent, which processes run at all,
// which process an agent keeps in its pid files, and how much CPU a process tree has used.
// Keeps no state; every failure ends in absent, -1, an empty list or an empty map.
class ProcessResolver {
  public:
    using ChildMap = std::unordered_map<std::int32_t, std::vector<std::int32_t>>;
    using ArgumentPredicate = std::function<bool(const std::vector<std::string>&)>;

    struct ProcessEntry {
        std::int32_t pid;
        std::string name;
        std::string path;
        friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
    };

    // The walks test the caller's parent and at most 15 ancestors above it.
    static constexpr int maxAncestorsTested = 16;
    // Bytes of an interpreter's argument list searched for the script it runs.
    static constexpr std::size_t maxScriptSearchBytes = 64 * 1024;
    // A pid file holds a number or a small JSON object; a larger file is not read (the tool reads
    // pid files while an agent's hook waits for it).
    static constexpr std::size_t maxPidFileBytes = 64 * 1024;

    explicit ProcessResolver(const ProcessTable& table = systemProcessTable());

    // The absolute path of the program the process runs, or absent.
    std::optional<std::string> executablePath(std::int32_t pid) const;
    // The name of the program the process runs: the last component of that path, or for an
    // interpreter the file name of the script it runs (see scriptName); absent without a path.
    std::optional<std::string> processName(std::int32_t pid) const;
    // Whether processes of the program with this file name are named by their script: node,
    // nodejs, bun, deno and python3 (also as python3.<minor>).
    static bool isInterpreter(std::string_view programName);
    // The file name of the script that an interpreter's argument list (program name first) runs:
    // its first argument that is neither an option nor an option's value, after a leading "run"
    // for bun and deno, taken as written (the name of a link, not of its target). Absent when the
    // interpreter runs inline code, a module or standard input, or nothing.
    static std::optional<std::string> scriptName(std::string_view interpreter,
                                                 const std::vector<std::string>& arguments);
    // Whether the path belongs to one of the program names: its last component is one of them,
    // or one of its components is a name that the agent catalogue treats as a path marker.
    static bool nameMatches(std::string_view path, const std::set<std::string>& names);
    // The parent process id, or -1.
    std::int32_t parentPid(std::int32_t pid) const;
    // The nearest ancestor of the calling process whose program is one of the names (by its
    // path, or by the script an interpreter runs), or -1.
    std::int32_t findAncestor(const std::set<std::string>& names) const;
    // The nearest ancestor of the calling process whose argument list satisfies the predicate,
    // or -1.
    std::int32_t findAncestor(const ArgumentPredicate& predicate) const;
    // The top of the agent that the process belongs to: its parent, the parent's parent and so
    // on while they run the same agent's program as the process does (AgentKind::identify of
    // their names and paths), at most maxAncestorsTested of them. The process itself when it runs
    // no agent's program, or its parent runs another program.
    std::int32_t agentRoot(std::int32_t pid) const;
    // The argument list (program name first), or absent.
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const;
    // Every running process whose program path can be read, in ascending pid order, named as
    // processName names it.
    std::vector<ProcessEntry> listProcesses() const;
    // The live process id stored in a pid file (decimal text or a JSON object with "pid"), or -1;
    // also -1 for a file over maxPidFileBytes.
    std::int32_t readPid(const std::string& path) const;
    // readPid of base/relativePath, else of the same file name in each folder of the "profiles"
    // folder beside it, in ascending name order; -1 when none gives a live process.
    std::int32_t pidFromPidFile(const std::string& base, const std::string& relativePath) const;
    // Parent process id to its children, taken in one pass over the table.
    ChildMap childMap() const;
    // CPU seconds (user + system) the process has used so far, or absent.
    std::optional<double> cpuSeconds(std::int32_t pid) const;
    // CPU seconds of the process and all its descendants in the map; absent when the process
    // itself cannot be read. A descendant that cannot be read adds nothing; each counts once.
    std::optional<double> cpuSecondsIncludingDescendants(std::int32_t pid,
                                                         const ChildMap& childMap) const;

    // Whether the test holds for the process or for one of its descendants in the map. The
    // process is tried first, then its descendants, each once, so a loop in the map ends.
    static bool anyInTree(std::int32_t pid, const ChildMap& childMap,
                          const std::function<bool(std::int32_t)>& test);

    // The text after the last "/" (a trailing "/" ignored).
    static std::string lastPathComponent(std::string_view path);

  private:
    // processName of a process whose executable path is known.
    std::string nameOf(std::int32_t pid, std::string_view path) const;
    template <typename Test>
    std::int32_t walkAncestors(Test test) const;

    const ProcessTable& table_;
};

}  // namespace velantrix
