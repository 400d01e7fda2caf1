/*
 * Checks ProcessResolver against /proc trees built by ProcFixture and read through
 * LinuxProcessTable, and then against real shells spawned by the test. FixtureTable couples a
 * fixture with a set of live pids, and addChain lays out a parent chain above start pid 100. A
 * ProcessResolver is then built over the table and asked for ancestors, names, arguments, pid
 * files or CPU time. The pure helpers nameMatches, lastPathComponent and scriptName are checked on
 * their own first. The real-process tests bound every wait and kill what they start.
 */
#include "shared/policy/ProcessResolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/testing/SpawnedShell.hpp"
#include "shared/model/AgentKind.hpp"
#include "tests/support/ProcFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::ProcFixture;
using testing::SpawnedShell;
using testing::TempDir;

// A fixture tree in which the given pids count as alive.
struct FixtureTable {
    ProcFixture proc;
    std::set<std::int32_t> alive;
    // The table starts its walks at pid start and counts a pid as alive only while it is in alive,
    // read at the time of each probe. The probe captures this, so the table must not outlive its
    // FixtureTable.
    LinuxProcessTable table(std::int32_t start = 100) const {
        return LinuxProcessTable(proc.root(), start,
                                 [this](std::int32_t pid) { return alive.contains(pid); });
    }
};

// A chain of ancestors above the start process 100: 100 -> 101 -> ... each with the given exe.
void addChain(ProcFixture& proc, const std::vector<std::optional<std::string>>& exes,
              std::int32_t topParent = 1) {
    // Start pid 100 has parent 101, and each ancestor 101 + i has parent 102 + i, the last one
    // taking topParent. Four exes give 101 to 104, with 104 under 1. Each ancestor gets the
    // arguments "level" and its depth, so predicates can find it by level.
    const auto count = static_cast<std::int32_t>(exes.size());
    proc.add({.pid = 100, .parent = 101, .exe = "/usr/local/bin/velantrix"});
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t pid = 101 + i;
        proc.add({.pid = pid,
                  .parent = i + 1 == count ? topParent : pid + 1,
                  .exe = exes[static_cast<std::size_t>(i)],
                  .arguments = {"level", std::to_string(i + 1)}});
    }
}

// A path matches when its last component is one of the names, compared exactly and with case kept.
// A "claude" folder anywhere in the path also marks Claude's versioned binaries, though
// "claude-code" and "Claude" do not. No folder marks codex, and an empty set matches nothing.
TEST(ProcessResolver, NameMatches) {
    const struct {
        const char* path;
        std::set<std::string> names;
        bool expected;
    } cases[] = {
        {"/opt/homebrew/bin/codex", {"codex"}, true},
        {"/home/u/.local/share/claude/versions/2.0.1", {"claude"}, true},
        {"/home/u/.local/share/claude/versions/2.0.1", {"codex"}, false},
        {"/home/u/.local/share/claude/versions/2.0.1", {"codex", "claude"}, true},
        {"/home/u/claude-code/versions/2.0.1", {"claude"}, false},
        {"/home/u/Claude/versions/2.0.1", {"claude"}, false},
        {"/usr/bin/Codex", {"codex"}, false},
        {"/usr/lib/codex/bin/node", {"codex"}, false},  // only "claude" marks a path
        {"/usr/bin/claude", {"claude"}, true},
        {"codex", {"codex"}, true},
        {"/usr/bin/codex", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ProcessResolver::nameMatches(c.path, c.names), c.expected);
    }
}

// A trailing slash is passed over, so "/usr/bin/" gives "bin", while "/" alone stays "/".
TEST(ProcessResolver, LastPathComponent) {
    EXPECT_EQ(ProcessResolver::lastPathComponent("/usr/bin/codex"), "codex");
    EXPECT_EQ(ProcessResolver::lastPathComponent("/usr/bin/"), "bin");
    EXPECT_EQ(ProcessResolver::lastPathComponent("codex"), "codex");
    EXPECT_EQ(ProcessResolver::lastPathComponent("/"), "/");
}

// The walk starts at the parent of pid 100 and returns the nearest ancestor whose name is in the
// set, or -1.
TEST(ProcessResolver, AncestorWalkFindsTheNearestMatchByName) {
    FixtureTable f;
    addChain(f.proc, {"/bin/sh", "/bin/bash", "/opt/codex/bin/codex", "/usr/bin/codex"});
    const auto table = f.table();
    const ProcessResolver resolver(table);
    // 103 and 104 both run codex, and the nearer one, 103, wins.
    EXPECT_EQ(resolver.findAncestor(std::set<std::string>{"codex"}), 103);
    EXPECT_EQ(resolver.findAncestor(std::set<std::string>{"bash", "codex"}), 102);
    EXPECT_EQ(resolver.findAncestor(std::set<std::string>{"sh"}), 101);
    // The start process itself is never tested.
    EXPECT_EQ(resolver.findAncestor(std::set<std::string>{"velantrix"}), -1);
    EXPECT_EQ(resolver.findAncestor(std::set<std::string>{"gemini"}), -1);
}

TEST(ProcessResolver, AncestorWalkGoesOnPastUnreadableProcessesAndStopsAtBrokenLinks) {
    {
        FixtureTable f;  // an ancestor without readable exe or arguments is passed over
        // The later add for 101 leaves it with a parent only, so neither its name nor its
        // arguments can be read.
        addChain(f.proc, {std::nullopt, "/usr/bin/codex"});
        f.proc.add({.pid = 101, .parent = 102});
        const auto table = f.table();
        const ProcessResolver resolver(table);
        EXPECT_EQ(resolver.findAncestor(std::set<std::string>{"codex"}), 102);
        // The argument predicate passes over 101 as well, since it has no arguments, and matches
        // 102's "level".
        EXPECT_EQ(resolver.findAncestor([](const auto& args) { return args[0] == "level"; }), 102);
    }
    {
        FixtureTable f;  // the parent of 102 cannot be read: the walk ends there
        addChain(f.proc, {"/bin/sh", "/bin/sh", "/usr/bin/codex"});
        // This stat line lacks the closing parenthesis and the fields after it, so 102's parent
        // cannot be read and the walk stops before 103.
        f.proc.writeStat(102, "102 (sh S 1");
        const auto table = f.table();
        EXPECT_EQ(ProcessResolver(table).findAncestor(std::set<std::string>{"codex"}), -1);
    }
    {
        FixtureTable f;  // a process that is its own parent ends the walk
        addChain(f.proc, {"/bin/sh", "/bin/sh", "/usr/bin/codex"});
        // A self-parented process would loop forever, so the walk stops there instead.
        f.proc.add({.pid = 102, .parent = 102, .exe = "/bin/sh"});
        const auto table = f.table();
        EXPECT_EQ(ProcessResolver(table).findAncestor(std::set<std::string>{"codex"}), -1);
    }
}

// Pid 1 is never tested, even by a predicate that accepts anything.
TEST(ProcessResolver, AncestorWalkNeverTestsTheInitProcess) {
    FixtureTable f;
    f.proc.add({.pid = 1, .parent = 0, .exe = "/usr/bin/codex", .arguments = {"codex"}});
    f.proc.add({.pid = 100, .parent = 1, .exe = "/usr/bin/velantrix"});
    const auto table = f.table();
    const ProcessResolver resolver(table);
    EXPECT_EQ(resolver.findAncestor(std::set<std::string>{"codex"}), -1);
    EXPECT_EQ(resolver.findAncestor([](const auto&) { return true; }), -1);

    FixtureTable g;  // the walk also stops before reaching 1 from further up
    addChain(g.proc, {"/bin/sh"});
    g.proc.add({.pid = 1, .parent = 0, .exe = "/usr/bin/codex"});
    const auto table2 = g.table();
    EXPECT_EQ(ProcessResolver(table2).findAncestor(std::set<std::string>{"codex"}), -1);

    // Pid 100 is absent from this empty tree.
    FixtureTable h;  // no readable start process: nothing to walk
    const auto table3 = h.table();
    EXPECT_EQ(ProcessResolver(table3).findAncestor([](const auto&) { return true; }), -1);
}

TEST(ProcessResolver, AncestorWalkTestsAtMostSixteenProcesses) {
    // The codex process sits depth levels above the start, at 100 + depth. Only a depth of at most
    // maxAncestorsTested is in reach, so 17 and 20 give -1.
    for (const int depth : {15, 16, 17, 20}) {
        SCOPED_TRACE(depth);
        FixtureTable f;
        std::vector<std::optional<std::string>> exes(static_cast<std::size_t>(depth - 1),
                                                     "/bin/sh");
        exes.push_back("/usr/bin/codex");
        addChain(f.proc, exes);
        const auto table = f.table();
        const ProcessResolver resolver(table);
        const std::int32_t agent = 100 + depth;
        const std::int32_t expected = depth <= ProcessResolver::maxAncestorsTested ? agent : -1;
        EXPECT_EQ(resolver.findAncestor(std::set<std::string>{"codex"}), expected);
        EXPECT_EQ(resolver.findAncestor([&](const std::vector<std::string>& args) {
            return args.size() == 2 && args[1] == std::to_string(depth);
        }),
                  expected);
    }
}

// Names come from the last component of the exe link, because comm holds at most 15 characters. A
// " (deleted)" suffix is cut from the path, and invalid UTF-8 bytes become U+FFFD. A parenthesis
// inside comm does not confuse stat parsing. Processes without an exe, such as 20, and non-numeric
// entries like "self" are left out, and the list is sorted by pid.
TEST(ProcessResolver, ProcessNamesComeFromTheExecutableNotTheTruncatedComm) {
    FixtureTable f;
    f.proc.add({.pid = 300,
                .parent = 1,
                .comm = "codex-aarch64-a",
                .exe = "/opt/codex/bin/codex-aarch64-apple-darwin"});
    f.proc.add({.pid = 20, .parent = 1, .comm = "kthreadd"});  // no exe: left out
    f.proc.add({.pid = 7, .parent = 1, .comm = "a) b", .exe = "/usr/bin/my prog (deleted)"});
    f.proc.add({.pid = 8,
                .parent = 1,
                .exe = "/tmp/caf\xC3\xA9/\xFF"
                       "bin"});
    f.proc.addEntry("self/");
    const auto table = f.table();
    const ProcessResolver resolver(table);

    EXPECT_EQ(resolver.processName(300), "codex-aarch64-apple-darwin");
    EXPECT_EQ(resolver.executablePath(7), "/usr/bin/my prog");
    EXPECT_FALSE(resolver.processName(20).has_value());
    EXPECT_FALSE(resolver.processName(999).has_value());
    const std::vector<ProcessResolver::ProcessEntry> expected{
        {7, "my prog", "/usr/bin/my prog"},
        {8,
         "\uFFFD"
         "bin",
         "/tmp/caf\xC3\xA9/\uFFFD"
         "bin"},
        {300, "codex-aarch64-apple-darwin", "/opt/codex/bin/codex-aarch64-apple-darwin"},
    };
    EXPECT_EQ(resolver.listProcesses(), expected);
}

// For node, nodejs, bun, deno and python3 or python3 with a version, options are skipped along
// with their values (--require, -r, --import, --title, -W, -X, --cwd, --config and the like), and
// "run" is skipped for bun and deno. The name is then the last component of the first script path.
// Code given with -e, --eval, -pe, -c, a module given with -m (also inside -um), "-" for stdin, or
// no script at all give nothing. In "-uBWignore" the W takes the rest of the cluster as its value.
TEST(ProcessResolver, AnInterpreterIsNamedByTheScriptItRuns) {
    using Words = std::vector<std::string>;
    const struct {
        const char* interpreter;
        Words arguments;
        std::optional<std::string> expected;
    } cases[] = {
        // npm's link to the script: its own name counts, not its target's.
        {"node", {"node", "/home/u/.npm-global/bin/gemini"}, "gemini"},
        {"nodejs", {"/usr/bin/nodejs", "/home/u/.npm-global/bin/pi", "--continue"}, "pi"},
        {"node", {"node", "--no-warnings", "--max-old-space-size=8192", "/p/gemini"}, "gemini"},
        {"node", {"node", "--require", "/p/preload.js", "/p/gemini"}, "gemini"},
        {"node", {"node", "-r", "x", "--import", "y", "--title", "codex", "/p/pi"}, "pi"},
        {"node", {"node", "--require=/p/preload.js", "/p/gemini"}, "gemini"},
        {"node", {"node", "--", "/p/gemini", "-x"}, "gemini"},
        {"node", {"node", "-e", "require('/p/gemini')"}, std::nullopt},
        {"node", {"node", "--eval=1", "/p/gemini"}, std::nullopt},
        {"node", {"node", "-pe", "1"}, std::nullopt},
        {"node", {"node", "-", "/p/gemini"}, std::nullopt},
        {"node", {"node", "--inspect"}, std::nullopt},
        {"node", {"node"}, std::nullopt},
        {"node", {"node", "--require"}, std::nullopt},
        {"bun", {"bun", "run", "--smol", "/p/opencode"}, "opencode"},
        {"bun", {"bun", "--cwd", "/p", "/p/gemini"}, "gemini"},
        {"bun", {"bun", "/p/run"}, "run"},
        {"deno", {"deno", "run", "-A", "--config", "deno.json", "/p/agent.ts"}, "agent.ts"},
        {"python3", {"/usr/bin/python3", "/home/u/.local/bin/aider", "--model", "x"}, "aider"},
        {"python3.11", {"python3", "-u", "-W", "ignore", "-X", "dev", "/p/aider"}, "aider"},
        {"python3.11", {"python3", "-uBWignore", "-Xdev", "/p/aider"}, "aider"},
        {"python3", {"python3", "--check-hash-based-pycs", "never", "/p/aider"}, "aider"},
        {"python3", {"python3", "-m", "aider"}, std::nullopt},
        {"python3", {"python3", "-um", "aider"}, std::nullopt},
        {"python3", {"python3", "-c", "import aider", "/p/aider"}, std::nullopt},
        // Not interpreters: no script is looked for.
        {"python", {"python", "/p/aider"}, std::nullopt},
        {"python3.x", {"python3.x", "/p/aider"}, std::nullopt},
        {"sh", {"sh", "/p/gemini"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(ProcessResolver::scriptName(c.interpreter, c.arguments), c.expected);
    }
}

// 102 is named by its script but keeps the nodejs path, and 103, which runs no script, falls back
// to its exe name. In 104 the --title value alone fills maxScriptSearchBytes, so the script lies
// past the search and the exe name is used.
TEST(ProcessResolver, ProcessesOfAnInterpreterAreListedAndFoundByTheirScript) {
    FixtureTable f;
    // The tool (100) runs in a shell (101) that Gemini CLI (102, run by node) started.
    f.proc.add({.pid = 100, .parent = 101, .exe = "/usr/local/bin/velantrix"});
    f.proc.add({.pid = 101, .parent = 102, .exe = "/bin/sh", .arguments = {"sh", "-c", "x"}});
    f.proc.add({.pid = 102,
                .parent = 1,
                .exe = "/usr/bin/nodejs",
                .arguments = {"node", "--no-warnings", "/home/u/.npm-global/bin/gemini"}});
    // Node running something else, and node whose script lies beyond the bytes searched.
    f.proc.add(
        {.pid = 103, .parent = 1, .exe = "/usr/bin/nodejs", .arguments = {"node", "-e", "1"}});
    f.proc.add(
        {.pid = 104,
         .parent = 1,
         .exe = "/usr/bin/nodejs",
         .arguments = {"node", "--title", std::string(ProcessResolver::maxScriptSearchBytes, 'x'),
                       "/p/gemini"}});
    const auto table = f.table();
    const ProcessResolver resolver(table);

    EXPECT_EQ(resolver.processName(102), "gemini");
    EXPECT_EQ(resolver.processName(103), "nodejs");
    EXPECT_EQ(resolver.processName(104), "nodejs");
    EXPECT_EQ(resolver.processName(101), "sh");
    const auto listed = resolver.listProcesses();
    // Pids 100 to 104 are listed in pid order, so index 2 is 102.
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[2], (ProcessResolver::ProcessEntry{102, "gemini", "/usr/bin/nodejs"}));
    EXPECT_EQ(AgentKind::identify(listed[2].name, listed[2].path), AgentKind::geminiCLI);

    // The ancestor walk uses the script name as well, so it finds Gemini CLI's node process, while
    // no "pi" runs in the chain.
    EXPECT_EQ(resolver.findAncestor(AgentKind::allProcessNames()), 102);
    EXPECT_EQ(resolver.findAncestor(std::set<std::string>{"pi"}), -1);
}

// The root is found by climbing while the parent runs the same agent as the process. 13 rises
// through 12 to 11, node running Codex's launcher, and stops below bash 10. 16's parent runs Codex
// rather than Claude, so 16 is its own root. 22's parent cannot be read, and 50 does not exist, so
// each is its own root. The chain of 30 Codex processes is cut after maxAncestorsTested steps, so
// 129 gives 129 - maxAncestorsTested.
TEST(ProcessResolver, AnAgentsRootIsTheTopmostOfItsAncestorsRunningTheSameAgent) {
    FixtureTable f;
    const std::string codex = "/usr/lib/node_modules/@openai/codex/vendor/codex/codex";
    // A shell runs Codex's launcher (node), which runs Codex, whose app server runs a shell for
    // a tool; that shell runs Claude Code, and the app server runs a second Claude Code itself.
    f.proc.add({.pid = 10, .parent = 1, .exe = "/bin/bash"});
    f.proc.add({.pid = 11,
                .parent = 10,
                .exe = "/usr/bin/nodejs",
                .arguments = {"node", "/usr/local/bin/codex"}});
    f.proc.add({.pid = 12, .parent = 11, .exe = codex});
    f.proc.add({.pid = 13, .parent = 12, .exe = codex, .arguments = {"codex", "app-server"}});
    f.proc.add({.pid = 14, .parent = 13, .exe = "/bin/bash"});
    f.proc.add({.pid = 15, .parent = 14, .exe = "/usr/bin/claude"});
    f.proc.add({.pid = 16, .parent = 13, .exe = "/usr/bin/claude"});
    // Codex under a parent whose program cannot be read, and a chain of 30 Codex processes.
    f.proc.add({.pid = 20, .parent = 21, .exe = std::nullopt});
    f.proc.add({.pid = 22, .parent = 20, .exe = codex});
    for (std::int32_t pid = 100; pid < 130; ++pid)
        f.proc.add({.pid = pid, .parent = pid == 100 ? 1 : pid - 1, .exe = codex});
    const auto table = f.table();
    const ProcessResolver resolver(table);
    const struct {
        std::int32_t pid;
        std::int32_t root;
    } cases[] = {
        {13, 11}, {12, 11}, {11, 11}, {14, 14}, {15, 15},
        {16, 16}, {10, 10}, {22, 22}, {50, 50}, {129, 129 - ProcessResolver::maxAncestorsTested},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolver.agentRoot(c.pid), c.root) << c.pid;
}

// Invalid bytes in arguments become U+FFFD, and a process without arguments gives no value rather
// than an empty list.
TEST(ProcessResolver, ArgumentsReplaceInvalidUtf8) {
    FixtureTable f;
    f.proc.add({.pid = 5,
                .parent = 1,
                .arguments = {"node",
                              "\xFF"
                              "x"}});
    f.proc.add({.pid = 6, .parent = 1});
    const auto table = f.table();
    const ProcessResolver resolver(table);
    EXPECT_EQ(resolver.arguments(5), (std::vector<std::string>{"node",
                                                               "\uFFFD"
                                                               "x"}));
    EXPECT_FALSE(resolver.arguments(6).has_value());
}

// A pid file of 4242 as a JSON object padded to the size given.
std::string paddedPidFile(std::size_t size) {
    // The padding fills the file to exactly size bytes, the 2 being the closing quote and brace,
    // so size must be at least the head plus 2.
    const std::string head = "{\"pid\": 4242, \"pad\": \"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(ProcessResolver, ReadPid) {
    // A pid is read from a plain integer, allowing surrounding whitespace and one "+", or from the
    // "pid" member of a JSON object when it is a whole number such as 4242.0. It counts only if it
    // is above 0, fits in 32 bits and is alive. Other types, fractions, arrays, trailing text,
    // empty or invalid UTF-8 content, and files over maxPidFileBytes all give -1.
    const struct {
        std::string content;
        std::int32_t expected;
    } cases[] = {
        {"4242\n", 4242},
        {"  4242 \r\n", 4242},
        {"+4242", 4242},
        {"{\"pid\": 4242}", 4242},
        {"{\"pid\": 4242, \"kind\": \"gateway\"}", 4242},
        {"{\"pid\": 4242.0}", 4242},
        {"4242", 4242},
        {"5151", -1},  // not alive
        {"{\"pid\": 5151}", -1},
        {"4294967296", -1},
        {"{\"pid\": 4294967296}", -1},
        {"{\"pid\": 18446744073709551615}", -1},
        {"{\"pid\": -4242}", -1},
        {"-5", -1},
        {"0", -1},
        {"{\"pid\": true}", -1},  // a Boolean is not a pid
        {"{\"pid\": \"4242\"}", -1},
        {"{\"pid\": 4242.5}", -1},
        {"{\"pid\": null}", -1},
        {"[4242]", -1},
        {"42 42", -1},
        {"0x1092", -1},
        {"4242abc", -1},
        {"--4242", -1},
        {"", -1},
        {"\xFF"
         "4242",
         -1},
        // The hook waits while the file is read and parsed: one of 60 MB took 3.5 s and 2 GB.
        {paddedPidFile(ProcessResolver::maxPidFileBytes), 4242},
        {paddedPidFile(ProcessResolver::maxPidFileBytes + 1), -1},
    };
    TempDir dir;
    FixtureTable f;
    // Only 4242 is alive, so a well-formed 5151 still gives -1.
    f.alive = {4242};
    const auto table = f.table();
    const ProcessResolver resolver(table);
    for (const auto& c : cases) {
        // The trace shows only the first 40 characters and the size, since the padded files are
        // large.
        SCOPED_TRACE(c.content.substr(0, 40) + " (" + std::to_string(c.content.size()) + " bytes)");
        EXPECT_EQ(resolver.readPid(dir.write("gateway.pid", c.content)), c.expected);
    }
    EXPECT_EQ(resolver.readPid(dir.str() + "/missing.pid"), -1);
    // A folder in place of a file gives -1, like a missing file.
    EXPECT_EQ(resolver.readPid(dir.str()), -1);  // a folder
}

// The pid file at base/relative is read first. If it is dead or missing, a "profiles" folder next
// to it is searched, its subfolders taken in byte order of their names, and the first live pid
// found in each one's file of the same name wins. Files directly in profiles are ignored.
TEST(ProcessResolver, PidFromPidFileFallsBackToProfilesInNameOrder) {
    FixtureTable f;
    f.alive = {11, 22, 33};
    const auto table = f.table();
    const ProcessResolver resolver(table);
    const std::string relative = ".hermes/gateway.pid";
    {
        TempDir home;
        home.write(".hermes/gateway.pid", "33");
        home.write(".hermes/profiles/a/gateway.pid", "11");
        EXPECT_EQ(resolver.pidFromPidFile(home.str(), relative), 33);
    }
    {
        TempDir home;
        home.write(".hermes/gateway.pid", "99");  // dead: the profiles are asked
        home.write(".hermes/profiles/b/gateway.pid", "22");
        home.write(".hermes/profiles/a/gateway.pid", "11");
        EXPECT_EQ(resolver.pidFromPidFile(home.str(), relative), 11);
    }
    {
        TempDir home;
        home.write(".hermes/profiles/B/gateway.pid", "33");
        home.write(".hermes/profiles/a/gateway.pid", "99");
        home.write(".hermes/profiles/b/gateway.pid", "22");
        home.write(".hermes/profiles/stray.txt", "11");
        // Byte order puts capitals first, so profile "B" with live 33 is asked before "a".
        EXPECT_EQ(resolver.pidFromPidFile(home.str(), relative), 33);  // "B" sorts before "a"
    }
    {
        TempDir home;
        home.write(".hermes/profiles/a/other.pid", "11");
        EXPECT_EQ(resolver.pidFromPidFile(home.str(), relative), -1);
        EXPECT_EQ(resolver.pidFromPidFile(home.str() + "/nowhere", relative), -1);
    }
    {
        TempDir home;  // a bare file name looks for profiles in the base itself
        home.write("profiles/x/agent.pid", "22");
        EXPECT_EQ(resolver.pidFromPidFile(home.str(), "agent.pid"), 22);
    }
}

// The tree is 1 over 10 and 20, 10 over 11 and 12, and 11 over 13. Pid 14's stat cannot be parsed,
// so it is left out.
TEST(ProcessResolver, ChildMapAndTreeCpu) {
    FixtureTable f;
    // Ticks are whole multiples of the clock rate, so CPU seconds come out exact.
    const auto hz = static_cast<unsigned long long>(LinuxProcessTable::clockTicksPerSecond());
    f.proc.add({.pid = 1, .parent = 0, .userTicks = 100 * hz});
    f.proc.add({.pid = 10, .parent = 1, .userTicks = 2 * hz, .systemTicks = 1 * hz});
    f.proc.add({.pid = 11, .parent = 10, .userTicks = 4 * hz});
    f.proc.add({.pid = 12, .parent = 10, .systemTicks = 8 * hz});
    f.proc.add({.pid = 13, .parent = 11, .userTicks = 16 * hz});
    f.proc.add({.pid = 20, .parent = 1, .userTicks = 32 * hz});
    f.proc.writeStat(14, "garbage");
    const auto table = f.table();
    const ProcessResolver resolver(table);

    const auto map = resolver.childMap();
    // Only parents appear as keys, 0 for pid 1 included, and children are listed in ascending
    // order.
    EXPECT_EQ(map.at(0), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(map.at(1), (std::vector<std::int32_t>{10, 20}));
    EXPECT_EQ(map.at(10), (std::vector<std::int32_t>{11, 12}));
    EXPECT_EQ(map.at(11), (std::vector<std::int32_t>{13}));
    EXPECT_EQ(map.size(), 4u);

    EXPECT_DOUBLE_EQ(*resolver.cpuSeconds(10), 3.0);
    // 10's own 2 + 1 s, plus 4 from 11, 8 from 12 and 16 from 13, makes 31 s. With an empty map
    // only its own 3 s count.
    EXPECT_DOUBLE_EQ(*resolver.cpuSecondsIncludingDescendants(10, map), 31.0);
    EXPECT_DOUBLE_EQ(*resolver.cpuSecondsIncludingDescendants(13, map), 16.0);
    EXPECT_DOUBLE_EQ(*resolver.cpuSecondsIncludingDescendants(10, {}), 3.0);

    // A child that exited after the map was taken adds nothing; the root still counts.
    f.proc.remove(12);
    // 31 - 8 for the removed 12 leaves 23.
    EXPECT_DOUBLE_EQ(*resolver.cpuSecondsIncludingDescendants(10, map), 23.0);
    // A root that is gone gives nothing.
    f.proc.remove(10);
    EXPECT_FALSE(resolver.cpuSecondsIncludingDescendants(10, map).has_value());

    // A map that lists a process twice, or loops back to the root, counts each once.
    const ProcessResolver::ChildMap odd{{11, {13, 13}}, {13, {11, 20}}, {20, {13}}};
    // Visited pids are counted once each: 11, then 13, then 20 give 4 + 16 + 32, and the repeats
    // of 13 and the link back to 11 add nothing.
    EXPECT_DOUBLE_EQ(*resolver.cpuSecondsIncludingDescendants(11, odd), 4.0 + 16.0 + 32.0);
}

// --- Real processes -------------------------------------------------------------------------

std::string ownProgramName() {
    // The last component of this test binary's exe, or an empty string when it cannot be read.
    const auto path = systemProcessTable().executablePath(LinuxProcessTable::currentPid());
    return path ? ProcessResolver::lastPathComponent(*path) : std::string();
}

// Waits (bounded) for a file that a child process writes.
std::optional<std::string> awaitFile(const std::filesystem::path& path) {
    // Polls every 10 ms for up to 20 s, and treats an empty file as not yet written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto content = testing::readFile(path); content && !content->empty())
            return content;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// A chain of `levels` nested shells under this test process; the innermost writes its pid.
// The trailing ":" keeps each shell from replacing itself with its last command.
struct ShellChain {
    TempDir dir;
    std::unique_ptr<SpawnedShell> shell;
    std::int32_t innermost = -1;

    // Each shell runs the script again under sh -c with $0 the script, $1 the level count and $2
    // the pid file, the count falling by one each level. The innermost shell writes its pid to a
    // temporary file and renames it, so the reader never sees a partial pid. It then sleeps for 60
    // s. innermost stays -1 when no file appears.
    explicit ShellChain(int levels) {
        const std::string script =
            "if [ \"$1\" -gt 1 ]; then sh -c \"$0\" \"$0\" \"$(($1 - 1))\" \"$2\"; "
            "else echo $$ > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; sleep 60; fi; :";
        const std::string pidFile = dir.str() + "/innermost.pid";
        shell = std::make_unique<SpawnedShell>(
            script, std::vector<std::string>{script, std::to_string(levels), pidFile});
        const auto content = awaitFile(pidFile);
        if (content)
            innermost = std::stoi(*content);
    }
};

// With 3 shells the test process lies within reach; with 20 it lies beyond the ancestors tested.
TEST(ProcessResolverOnRealProcesses, FindsTheAgentThreeShellsUpButNotTwenty) {
    const std::set<std::string> self{ownProgramName()};
    ASSERT_FALSE(self.begin()->empty());
    const std::int32_t me = LinuxProcessTable::currentPid();
    {
        ShellChain chain(3);
        ASSERT_GT(chain.innermost, 0);
        // This table reads the real /proc and probes liveness with signals, starting from the
        // innermost shell.
        const LinuxProcessTable table("/proc", chain.innermost, LinuxProcessTable::signalProbe);
        const ProcessResolver resolver(table);
        EXPECT_EQ(resolver.findAncestor(self), me);
        // Names come from the executable ("sh" may be a link to another shell).
        const auto shellName = resolver.processName(chain.innermost);
        ASSERT_TRUE(shellName.has_value());
        // The nearest shell above the innermost one is its own parent.
        EXPECT_EQ(resolver.findAncestor(std::set<std::string>{*shellName}),
                  resolver.parentPid(chain.innermost));
        // The outermost shell, which got the level count 3, is this process's own child.
        EXPECT_EQ(resolver.findAncestor([](const std::vector<std::string>& args) {
            // Each nested shell's arguments are sh, -c, the script, the script again, the count
            // and the pid file, so args[4] is its level.
            return args.size() == 6 && args[0] == "sh" && args[4] == "3";
        }),
                  chain.shell->pid());
    }
    {
        ShellChain chain(20);
        ASSERT_GT(chain.innermost, 0);
        const LinuxProcessTable table("/proc", chain.innermost, LinuxProcessTable::signalProbe);
        const ProcessResolver resolver(table);
        EXPECT_EQ(resolver.findAncestor(self), -1);
        const auto atLevel = [&](const std::string& count) {
            return resolver.findAncestor([&](const std::vector<std::string>& args) {
                return args.size() == 6 && args[4] == count;
            });
        };
        EXPECT_EQ(atLevel("20"), -1);
        // The innermost shell got the count 1; its ancestors with 2 to 17 are the 16 tested.
        EXPECT_GT(atLevel("17"), 0);
        EXPECT_EQ(atLevel("18"), -1);
    }
}

TEST(ProcessResolverOnRealProcesses, BusyGrandchildCpuShowsInTheTreeTotal) {
    // A default resolver reads the system's own process table.
    const ProcessResolver resolver;
    const std::int32_t me = LinuxProcessTable::currentPid();
    // Bounded twice: timeout ends the loop after 20 s, and the test kills it as soon as seen.
    SpawnedShell busy("exec timeout --foreground 20 sh -c 'while :; do :; done'");
    double childrenShare = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto map = resolver.childMap();
        const auto total = resolver.cpuSecondsIncludingDescendants(me, map);
        const auto own = resolver.cpuSeconds(me);
        ASSERT_TRUE(total && own);
        // The descendants' share is the tree total minus this process's own CPU time, and 0.3 s of
        // it proves the grandchild was counted.
        childrenShare = *total - *own;
        if (childrenShare >= 0.3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    busy.stop();
    EXPECT_GE(childrenShare, 0.3);
}

TEST(ProcessResolverOnRealProcesses, ReadPidProbesLiveness) {
    const ProcessResolver resolver;
    TempDir dir;
    std::int32_t pid = -1;
    {
        SpawnedShell child("sleep 60");
        pid = child.pid();
        EXPECT_EQ(resolver.readPid(dir.write("a.pid", std::to_string(pid) + "\n")), pid);
    }
    // After the child is reaped, its pid fails the liveness probe, and pid 1 stays alive.
    EXPECT_EQ(resolver.readPid(dir.write("a.pid", std::to_string(pid))), -1);  // reaped
    EXPECT_EQ(resolver.readPid(dir.write("b.pid", "1")), 1);
}

}  // namespace
}  // namespace velantrix
