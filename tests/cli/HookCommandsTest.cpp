/*
 * Tests install-hooks and uninstall-hooks, both in-process through InstallHooksCommand and
 * UninstallHooksCommand with a HookCommandEnvironment, and as the built program under a controlled
 * PATH and HOME. HookCommandFixture builds a temporary home with the tool at <root>/real/velantrix
 * linked from path-bin, and collects standard output and standard error in string streams. The
 * checks cover tool-name validation, detection of each agent, the per-agent report lines, the dry
 * run matching the real run byte for byte, escaping of file content on the terminal, and exit
 * status 1 after a failed agent with the other agents still done. They also check how the running
 * tool's path is resolved for the hook commands.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli/InstallHooksCommand.hpp"
#include "cli/UninstallHooksCommand.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/TempHome.hpp"

namespace fs = std::filesystem;

namespace velantrix {
namespace {

using testing::TempHome;

// A home with the tool installed as <root>/real/velantrix and linked from the PATH folder.
struct HookCommandFixture {
    TempHome home;
    std::ostringstream out;
    std::ostringstream err;
    std::string tool;

    // The file only needs to exist and be executable; the hook commands never run it, they only
    // resolve and write its path.
    HookCommandFixture() {
        fs::create_directories(home.root() + "/real");
        tool = home.root() + "/real/velantrix";
        std::ofstream(tool) << "#!/bin/sh\n";
        fs::permissions(tool, fs::perms::owner_all);
        // Lets a bare "velantrix" resolve through the PATH folder to the link, whose target is the
        // path the hooks must name.
        fs::create_symlink(tool, home.root() + "/path-bin/velantrix");
    }

    // Positional fields: argv0, the search path (path-bin), the working directory (the temp root),
    // home, host and the two output streams; the root as working directory is what makes
    // "./real/velantrix" resolve.
    HookCommandEnvironment environment(std::string argv0 = "velantrix") {
        return HookCommandEnvironment{std::move(argv0),
                                      home.root() + "/path-bin",
                                      home.root(),
                                      home.home(),
                                      home.host(),
                                      &out,
                                      &err};
    }
};

TEST(HookCommands, UnknownToolIsAUsageError) {
    // Tool names are matched exactly, so a differently cased name fails; "--tool=" gives an empty
    // name, which is also unknown.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--tool", "Claude-Code"}, std::vector<std::string>{"--tool="}}) {
        HookCommandFixture f;
        f.home.makeFolder(".claude");
        EXPECT_EQ(InstallHooksCommand::run(arguments, f.environment()), 2);
        EXPECT_EQ(f.out.str(), "");
        // "--tool" with a value is two words, while "--tool=" is one word with an empty value, so
        // the message quotes "".
        const std::string value = arguments.size() > 1 ? arguments[1] : "";  // "--tool=": none
        EXPECT_EQ(f.err.str(), "unknown tool '" + value +
                                   "' \u2014 valid: claude-code, codex, cursor, gemini-cli, aider, "
                                   "hermes, opencode, cline, pi\n");
        // Uninstall rejects the same names with status 2, and neither run created anything beside
        // the .claude folder made above.
        EXPECT_EQ(UninstallHooksCommand::run(arguments, f.environment()), 2);
        EXPECT_TRUE(f.home.snapshot().size() == 1) << "nothing but .claude";
    }
}

TEST(HookCommands, InstallsDetectedAgentsAndSkipsTheOthers) {
    HookCommandFixture f;
    f.home.makeFolder(".codex");
    // With no --tool, every agent is visited in a fixed order; only the one whose folder exists is
    // wired, and the others are reported and skipped with status 0.
    EXPECT_EQ(InstallHooksCommand::run({}, f.environment()), 0);
    EXPECT_EQ(f.out.str(),
              "[Claude Code] not detected, skipping\n"
              "[Codex] wired UserPromptSubmit acquire + Stop release hooks plus 2 sub-agent hooks; "
              "trust each in Codex with /hooks\n"
              "[Cursor] not detected, skipping\n"
              "[Gemini CLI] not detected, skipping\n"
              "[Aider] not detected, skipping\n"
              "[Hermes] not detected, skipping\n"
              "[OpenCode] not detected, skipping\n"
              "[Cline] not detected, skipping\n"
              "[Pi] not detected, skipping\n");
    EXPECT_EQ(f.err.str(), "");
    // The hooks run the tool by its resolved path.
    const auto hooks = f.home.read(".codex/hooks.json").value();
    // The command names the symlink's target, not the path-bin link or the bare name, so the hook
    // keeps working whatever PATH the agent runs with.
    EXPECT_NE(hooks.find("\"" + f.tool + " acquire --tool codex\""), std::string::npos) << hooks;
}

TEST(HookCommands, DryRunShowsTheDiffAndWritesNothing) {
    HookCommandFixture f;
    f.home.makeFolder(".codex");
    const auto before = f.home.snapshot();
    EXPECT_EQ(InstallHooksCommand::run({"--tool", "codex", "--dry-run"}, f.environment()), 0);
    // A file that does not exist yet is shown as an empty object before the change.
    EXPECT_TRUE(f.out.str().starts_with("[Codex] would write:\nBEFORE:\n{}\n---\nAFTER:\n{"))
        << f.out.str();
    EXPECT_TRUE(f.out.str().ends_with("}\n"));
    // The snapshot of the whole home is unchanged, so the dry run wrote, created and removed
    // nothing.
    EXPECT_EQ(f.home.snapshot(), before);

    InstallHooksCommand::run({"--tool", "codex"}, f.environment());
    f.out.str("");
    EXPECT_EQ(UninstallHooksCommand::run({"--dry-run", "--tool", "codex"}, f.environment()), 0);
    EXPECT_TRUE(f.out.str().starts_with("[Codex] would remove:\nBEFORE:\n")) << f.out.str();
    // The uninstall dry run left the installed hooks in place.
    EXPECT_NE(f.home.read(".codex/hooks.json")->find("acquire"), std::string::npos);
}

// For every kind of file an agent's hooks live in, the dry run shows the bytes the real run then
// writes: a file written whole (a JSON document, a plugin, the wrapper script) as it will be, a
// text of the user's own (a shell start-up file, Hermes's YAML) with exactly the lines added.
TEST(HookCommands, TheDryRunShowsTheBytesTheRunWrites) {
    // before seeds the home (a path ending in "/" with empty text stands for a folder); whole
    // lists files written in full, and added lists the user's files that only gain lines.
    struct Row {
        std::string tool;
        std::map<std::string, std::string> before;
        std::set<std::string> whole;
        std::set<std::string> added;
    };
    const std::vector<Row> rows{
        {"claude-code",
         {{".claude/settings.json", R"({"env": {"EXTRA_PATH": "/opt/bin"}})"}},
         {".claude/settings.json"},
         {}},
        {"codex", {{".codex/", ""}}, {".codex/hooks.json"}, {}},
        {"cursor", {{".cursor/", ""}}, {".cursor/hooks.json"}, {}},
        {"gemini-cli", {{".gemini/", ""}}, {".gemini/settings.json"}, {}},
        {"aider", {{".bashrc", "# mine\n"}}, {".local/bin/aider-velantrix"}, {".bashrc"}},
        {"cline", {{".bashrc", "export A=/b"}}, {".local/bin/cline-velantrix"}, {".bashrc"}},
        {"hermes",
         {{".hermes/config.yaml", "model: x\n"}},
         {".hermes/shell-hooks-allowlist.json"},
         {".hermes/config.yaml"}},
        {"opencode", {}, {".config/opencode/plugins/velantrix.ts"}, {}},
        {"pi", {{".pi/", ""}}, {".pi/agent/extensions/velantrix.ts"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool);
        HookCommandFixture f;
        f.home.reset(row.before);
        // These agents are detected through programs on the PATH rather than a folder of their
        // own, so each needs one present to be installed.
        for (const char* program : {"aider", "cline", "opencode"})
            f.home.addProgram(program);
        const auto before = f.home.snapshot();

        ASSERT_EQ(InstallHooksCommand::run({"--tool", row.tool, "--dry-run"}, f.environment()), 0);
        EXPECT_EQ(f.err.str(), "");
        const std::string shown = f.out.str();
        // ASSERT rather than EXPECT: if the dry run changed the home, the comparison with the real
        // run below would mean nothing.
        ASSERT_EQ(f.home.snapshot(), before);
        ASSERT_EQ(InstallHooksCommand::run({"--tool", row.tool}, f.environment()), 0);
        EXPECT_EQ(f.err.str(), "");

        std::set<std::string> written;
        // Collects each file that is new or whose content changed; folders, listed as "<dir>", do
        // not count, so the set must be exactly whole plus added.
        for (const auto& [path, entry] : f.home.snapshot())
            if (entry != "<dir>" && (!before.contains(path) || before.at(path) != entry))
                written.insert(path);
        std::set<std::string> expected = row.whole;
        expected.insert(row.added.begin(), row.added.end());
        EXPECT_EQ(written, expected);
        for (const auto& path : row.whole) {
            const std::string bytes = f.home.read(path).value_or("<missing>");
            // Each whole file's bytes must appear in the dry run's output as a block bounded by
            // line breaks, not merely as a substring of a longer line.
            EXPECT_NE(shown.find("\n" + bytes + "\n"), std::string::npos) << path << ":\n"
                                                                          << bytes << "\nnot in:\n"
                                                                          << shown;
        }
        for (const auto& path : row.added) {
            const std::string old = row.before.at(path);
            const std::string bytes = f.home.read(path).value_or("");
            ASSERT_TRUE(bytes.starts_with(old)) << bytes;
            // Added on lines of its own, after a line break that ends the text before it.
            std::string lines = bytes.substr(old.size());
            if (lines.starts_with("\n"))
                lines.erase(0, 1);
            EXPECT_NE(shown.find("\n" + lines), std::string::npos) << path << ":\n"
                                                                   << lines << "\nnot in:\n"
                                                                   << shown;
        }
    }
}

// An agent's settings file is written by other programs (and agents): what it holds reaches the
// terminal escaped, line by line, while the lines of the diff stay lines.
TEST(HookCommands, WhatAnAgentsFileHoldsIsShownEscaped) {
    HookCommandFixture f;
    // A C1 control sequence introducer in a key, a right-to-left override in a value (JSON writes
    // neither as an escape of its own).
    f.home.write(".claude/settings.json", R"({"a\u009b2J": "b\u202ec"})");
    EXPECT_EQ(InstallHooksCommand::run({"--tool", "claude-code", "--dry-run"}, f.environment()), 0);
    const std::string shown = f.out.str();
    // The before side is re-serialized and not printed as the file's raw bytes, which is why it
    // starts with "{" and a line break.
    EXPECT_TRUE(shown.starts_with("[Claude Code] would write:\nBEFORE:\n{\n")) << shown;
    EXPECT_NE(shown.find(R"("a\u009b2J": "b\u202ec")"), std::string::npos) << shown;
    // Neither character's UTF-8 bytes may reach the output, where a terminal would act on them.
    EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos) << shown;
}

// What the file holds is named: invalid JSON, or valid JSON that is not an object.
TEST(HookCommands, AnUnreadableFileIsReportedAndTheOthersGoOn) {
    const std::pair<std::string, std::string> files[] = {
        {"{ not json", " exists but isn't valid JSON"},
        {"[]", " is not a JSON object but an array"},
        {"\"hooks\"", " is not a JSON object but a text"},
    };
    // Each content gives its own description; in each case the error names the file's full path,
    // the run still installs Pi, exits 1 and leaves the bad file as it was.
    for (const auto& [content, says] : files) {
        SCOPED_TRACE(content);
        HookCommandFixture f;
        f.home.write(".claude/settings.json", content);
        f.home.makeFolder(".pi");
        // No --tool: Claude Code is detected through its settings file's folder, and Pi through
        // the .pi folder.
        EXPECT_EQ(InstallHooksCommand::run({}, f.environment()), 1);
        EXPECT_EQ(f.err.str(), "[Claude Code] error: " + f.home.path(".claude/settings.json") +
                                   says + " \u2014 fix or remove it, then retry.\n");
        EXPECT_NE(f.out.str().find("[Pi] wrote Pi extension\n"), std::string::npos) << f.out.str();
        EXPECT_EQ(f.home.read(".claude/settings.json"), content);
    }
}

TEST(HookCommands, UninstallDoesNotAskWhetherTheAgentIsPresent) {
    HookCommandFixture f;
    // Aider is not present in this home, yet uninstall runs for it anyway and reports there is
    // nothing to remove.
    EXPECT_EQ(UninstallHooksCommand::run({"--tool", "aider"}, f.environment()), 0);
    EXPECT_EQ(f.out.str(), "[Aider] nothing to remove\n");
    f.out.str("");
    f.home.write(".cursor/hooks.json", "[]");
    // A hooks file that is an array cannot be edited, so this is an error with status 1 and
    // nothing on standard output.
    EXPECT_EQ(UninstallHooksCommand::run({"--tool", "cursor"}, f.environment()), 1);
    EXPECT_EQ(f.out.str(), "");
    EXPECT_TRUE(f.err.str().starts_with("[Cursor] error: ")) << f.err.str();
}

// Each agent's line says what was done for it: one whose hooks were never installed (its folder
// there or not, its files holding only other programs' entries) has nothing removed.
TEST(HookCommands, UninstallSaysForEachAgentWhatItRemoved) {
    HookCommandFixture f;
    f.home.makeFolder(".claude");
    f.home.makeFolder(".hermes");
    f.home.write(".hermes/config.yaml", "model: x\n");
    // Hermes's files exist but hold no entries from this tool, and Codex's Stop hook belongs to
    // another program; both must be left alone and reported as nothing to remove.
    f.home.write(".hermes/shell-hooks-allowlist.json", R"({"approvals": []})");
    f.home.write(".codex/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"command": "x"}]}]}})");
    EXPECT_EQ(InstallHooksCommand::run({"--tool", "claude-code"}, f.environment()), 0);
    f.out.str("");
    EXPECT_EQ(UninstallHooksCommand::run({}, f.environment()), 0);
    EXPECT_EQ(f.err.str(), "");
    EXPECT_EQ(f.out.str(),
              "[Claude Code] removed hook entries\n"
              "[Codex] nothing to remove\n"
              "[Cursor] nothing to remove\n"
              "[Gemini CLI] nothing to remove\n"
              "[Aider] nothing to remove\n"
              "[Hermes] nothing to remove\n"
              "[OpenCode] nothing to remove\n"
              "[Cline] nothing to remove\n"
              "[Pi] nothing to remove\n");
    f.out.str("");
    // A second uninstall finds nothing of its own left, so the report changes to nothing to
    // remove.
    EXPECT_EQ(UninstallHooksCommand::run({"--tool", "claude-code"}, f.environment()), 0);
    EXPECT_EQ(f.out.str(), "[Claude Code] nothing to remove\n");
}

TEST(HookCommands, FindsTheRunningToolsPath) {
    HookCommandFixture f;
    // Through PATH, with the link resolved.
    EXPECT_EQ(HookCommandSupport::executablePath(f.environment("velantrix")), f.tool);
    // Relative to the working directory.
    auto relative = f.environment("./real/../real/velantrix");
    EXPECT_EQ(HookCommandSupport::executablePath(relative), f.tool);
    // Absolute, through a link.
    EXPECT_EQ(
        HookCommandSupport::executablePath(f.environment(f.home.root() + "/path-bin/velantrix")),
        f.tool);
    // Not found anywhere: the argument as given.
    auto nowhere = f.environment("velantrix");
    // With no search path and the temp root as working directory, a bare name matches nothing and
    // is returned as given.
    nowhere.searchPath = std::nullopt;
    EXPECT_EQ(HookCommandSupport::executablePath(nowhere), "velantrix");
    // Not on PATH, but in the working directory given (not the process's own).
    nowhere.workingDirectory = f.home.root() + "/real";
    EXPECT_EQ(HookCommandSupport::executablePath(nowhere), f.tool);
    // An absolute path to a missing file is returned unchanged rather than treated as an error.
    EXPECT_EQ(HookCommandSupport::executablePath(f.environment("/nonexistent/velantrix")),
              "/nonexistent/velantrix");
}

// An agent whose change failed fails the run of the real program, after every other agent was
// done and reported: scripts, and scripts/uninstall among them, go by the exit status.
struct FailedChange {
    std::string name;
    std::vector<std::string> words;
    // Said of the agents that are done, on standard output.
    std::vector<std::string> done;
    // The Pi extension the run leaves behind.
    bool piExtension;
};

// Makes gtest print a parameter as its name in failure messages, instead of a dump of its bytes.
void PrintTo(const FailedChange& c, std::ostream* out) {
    *out << c.name;
}

class HookCommandFailedChange : public ::testing::TestWithParam<FailedChange> {};

TEST_P(HookCommandFailedChange, ExitsOneAfterDoingTheOthers) {
    const FailedChange& c = GetParam();
    TempHome home;
    home.makeFolder(".pi");
    // PATH and HOME point into the temp home, and a nullopt entry is expected to remove the
    // variable, so the agent variables of the shell running the tests do not reach the program.
    const testing::EnvironmentChanges environment{{"PATH", home.root() + "/path-bin"},
                                                  {"HOME", home.home()},
                                                  {"XDG_CONFIG_HOME", home.path(".config")},
                                                  {"PI_CODING_AGENT", std::nullopt},
                                                  {"AI_AGENT", std::nullopt}};
    auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "velantrix");
        return testing::runProgram(testing::velantrixBinary(), words, testing::ProgramInput::none(),
                                   environment);
    };
    // Hooks in place, for uninstall-hooks to remove; then Claude Code's settings break.
    ASSERT_EQ(run({"install-hooks", "--tool", "pi"}).exitStatus, 0);
    const std::string settings = "{ \"hooks\": ";
    // Writing the settings file also creates .claude, so Claude Code is detected; the text is cut
    // off mid-object, so parsing it fails.
    home.write(".claude/settings.json", settings);

    const testing::ProgramResult result = run(c.words);

    // Exit 1 even though the other agents succeeded, and standard error holds only the Claude Code
    // line.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "[Claude Code] error: " + home.path(".claude/settings.json") +
                  " exists but isn't valid JSON \u2014 fix or remove it, then retry.\n");
    for (const std::string& line : c.done)
        EXPECT_NE(result.out.find(line + "\n"), std::string::npos) << result.out;
    // The broken file is never rewritten, in any of the five runs.
    EXPECT_EQ(home.read(".claude/settings.json"), settings);
    // The Pi extension is gone only after the real uninstall; dry runs and installs leave it in
    // place.
    EXPECT_EQ(home.read(".pi/agent/extensions/velantrix.ts").has_value(), c.piExtension);
}

INSTANTIATE_TEST_SUITE_P(
    InstallAndUninstall, HookCommandFailedChange,
    ::testing::Values(
        FailedChange{"install",
                     {"install-hooks"},
                     {"[Codex] not detected, skipping", "[Pi] already installed"},
                     true},
        FailedChange{"install_one", {"install-hooks", "--tool", "claude-code"}, {}, true},
        FailedChange{
            "install_dry_run", {"install-hooks", "--dry-run"}, {"[Pi] would write:"}, true},
        FailedChange{"uninstall",
                     {"uninstall-hooks"},
                     {"[Codex] nothing to remove", "[Pi] removed plugin file"},
                     false},
        FailedChange{
            "uninstall_dry_run", {"uninstall-hooks", "--dry-run"}, {"[Pi] would remove:"}, true}),
    [](const auto& info) { return info.param.name; });

// The built program, found through PATH as a user would run it.
TEST(HookCommands, TheProgramDispatchesBothCommands) {
    TempHome home;
    const std::string tool = home.root() + "/real/velantrix";
    fs::create_directories(home.root() + "/real");
    // A copy of the built program, reached through a PATH link, checks that the real binary
    // resolves its own path the way the in-process tests expect.
    testing::copyExecutable(testing::velantrixBinary(), tool);
    fs::create_symlink(tool, home.root() + "/path-bin/velantrix");
    home.makeFolder(".gemini");
    const testing::EnvironmentChanges environment{{"PATH", home.root() + "/path-bin"},
                                                  {"HOME", home.home()}};
    auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "velantrix");
        return testing::runProgram(home.root() + "/path-bin/velantrix", arguments,
                                   testing::ProgramInput::none(), environment);
    };

    auto dry = run({"install-hooks", "--tool", "gemini-cli", "--dry-run"});
    EXPECT_EQ(dry.exitStatus, 0) << dry.err;
    // Gemini's settings file does not exist yet, so the dry run shows an empty object before and
    // writes nothing.
    EXPECT_TRUE(dry.out.starts_with("[Gemini CLI] would write:\nBEFORE:\n{}\n---\nAFTER:\n"))
        << dry.out;
    EXPECT_FALSE(home.read(".gemini/settings.json").has_value());

    auto real = run({"install-hooks", "--tool", "gemini-cli"});
    EXPECT_EQ(real.exitStatus, 0) << real.err;
    EXPECT_EQ(real.out, "[Gemini CLI] wired SessionStart acquire + SessionEnd release hooks\n");
    EXPECT_NE(
        home.read(".gemini/settings.json")->find("\"" + tool + " acquire --tool gemini-cli\""),
        std::string::npos);

    // A tool name that is not on the list is a usage error, with status 2, and changes nothing.
    auto bad = run({"uninstall-hooks", "--tool", "gemini"});
    EXPECT_EQ(bad.exitStatus, 2);
    auto removed = run({"uninstall-hooks", "--tool", "gemini-cli"});
    EXPECT_EQ(removed.exitStatus, 0) << removed.err;
    EXPECT_EQ(removed.out, "[Gemini CLI] removed hook entries\n");
    // Removal leaves an empty hooks object in the settings file rather than deleting the file.
    EXPECT_EQ(home.read(".gemini/settings.json"), "{\n  \"hooks\": {}\n}");
}

}  // namespace
}  // namespace velantrix
