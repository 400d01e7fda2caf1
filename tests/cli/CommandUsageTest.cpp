// Asking a command for its usage, and the refusal of words the hook installers do not know: the
// real program, in a home where every agent is present, so that a command that ran anyway would
// leave its traces there.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "cli/CLIUsage.hpp"
#include "cli/CommandTable.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/TempHome.hpp"

namespace fs = std::filesystem;

namespace velantrix::testing {
namespace {

// Every agent is detected here; the daemon's socket lies inside the home.
class AgentHome {
  public:
    // Builds a home in which every agent is detected: six agent folders, three programs placed on
    // the path, a .bashrc, and the data folder. The fake daemon is created last, listening on a
    // socket inside that data folder, which the line before creates.
    AgentHome() {
        for (const char* folder : {".claude", ".codex", ".cursor", ".gemini", ".hermes", ".pi"})
            home_.makeFolder(folder);
        for (const char* program : {"aider", "cline", "opencode"})
            home_.addProgram(program);
        home_.write(".bashrc", "# mine\n");
        home_.makeFolder(".local/share/Velantrix");
        daemon_ =
            std::make_unique<FakeCommandDaemon>(home_.path(".local/share/Velantrix/cli.sock"));
    }

    const TempHome& home() const { return home_; }
    const FakeCommandDaemon& daemon() const { return *daemon_; }

    // Runs the real binary with "velantrix" as argv[0] followed by the given words, so
    // run({"status"}) passes {"velantrix", "status"}. HOME, both XDG folders and PATH all point
    // into the temporary home, so the agents and programs found are only the ones the constructor
    // made. The two agent variables are given std::nullopt rather than a value.
    ProgramResult run(const std::vector<std::string>& words,
                      const ProgramInput& input = ProgramInput::none()) const {
        std::vector<std::string> argv{"velantrix"};
        argv.insert(argv.end(), words.begin(), words.end());
        return runProgram(velantrixBinary(), argv, input,
                          {{"HOME", home_.home()},
                           {"XDG_DATA_HOME", home_.path(".local/share")},
                           {"XDG_CONFIG_HOME", home_.path(".config")},
                           {"PATH", home_.root() + "/path-bin"},
                           {"SHELL", "/bin/bash"},
                           {"PI_CODING_AGENT", std::nullopt},
                           {"AI_AGENT", std::nullopt}});
    }

  private:
    TempHome home_;
    std::unique_ptr<FakeCommandDaemon> daemon_;
};

// Finds the usage by a linear scan of the command table and returns the first entry whose word
// matches. An unknown word records a failure that does not stop the test, and returns an empty
// string so the caller's comparisons also fail.
std::string usageOf(std::string_view word) {
    for (const auto& entry : CommandTable::entries())
        if (entry.word == word)
            return std::string(entry.usage);
    ADD_FAILURE() << "no command " << word;
    return {};
}

// Builds a gtest case name by following each word with '_' and turning every character that is not
// a letter or digit into '_'. For example, {"hold", "--for", "30m"} becomes "hold_" + "__for_" +
// "30m_", which is "hold___for_30m_". The cast to unsigned char keeps std::isalnum defined for
// bytes above 127.
std::string caseName(const std::vector<std::string>& words) {
    std::string name;
    for (const auto& word : words)
        for (char c : word + "_")
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Each command in the table gets two cases, "--help" and "-h". The hand-written cases that follow
// put the help word after other words, after a flag, or where an option's value belongs.
std::vector<std::vector<std::string>> helpCases() {
    std::vector<std::vector<std::string>> cases;
    for (const auto& entry : CommandTable::entries()) {
        cases.push_back({std::string(entry.word), "--help"});
        cases.push_back({std::string(entry.word), "-h"});
    }
    // Anywhere among the other words, and whatever follows it.
    cases.push_back({"install-hooks", "--tool", "codex", "--help"});
    cases.push_back({"install-hooks", "--help", "codex"});
    cases.push_back({"install-hooks", "--dryrun", "--help"});
    cases.push_back({"uninstall-hooks", "--tool", "--help"});
    cases.push_back({"acquire", "abc", "--tool", "claude-code", "-h"});
    cases.push_back({"release", "--all", "--help"});
    // A help word that carries a value still counts as asking for help.
    cases.push_back({"hold", "--for", "30m", "--help=yes"});
    cases.push_back({"mcp", "--tool", "claude-code", "-h"});
    // After a flag, which the parser would give the help word as its value; and where an
    // option's value would stand.
    cases.push_back({"hold", "--display", "-h"});
    cases.push_back({"acquire", "abc", "--tool", "claude-code", "--display", "-h"});
    cases.push_back({"status", "--json", "-h"});
    cases.push_back({"release", "--all", "-h"});
    cases.push_back({"install-hooks", "--dry-run", "-h"});
    cases.push_back({"uninstall-hooks", "--dry-run", "-h", "--tool", "pi"});
    cases.push_back({"daemon-status", "--json", "-h"});
    cases.push_back({"mcp", "--tool", "-h"});
    cases.push_back({"hold", "--reason", "-h", "--for", "30m"});
    cases.push_back({"hold", "--for", "--help"});
    return cases;
}

class CommandHelp : public ::testing::TestWithParam<std::vector<std::string>> {};

// The usage is looked up by the first word, the command. The program's output must be exactly that
// usage plus one newline, with nothing on stderr. The home's snapshot must be unchanged and the
// daemon must have had no connection, even though a hook-like input waits on stdin.
TEST_P(CommandHelp, PrintsTheCommandsUsageAndDoesNothingElse) {
    const auto& words = GetParam();
    AgentHome f;
    const auto before = f.home().snapshot();
    // What a hook would find on its standard input.
    const ProgramResult result = f.run(words, ProgramInput::pipe(R"({"session_id":"s1"})"));

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::string usage = usageOf(words.front());
    EXPECT_TRUE(usage.starts_with("usage: velantrix " + words.front())) << usage;
    EXPECT_NE(usage.find("-h, --help"), std::string::npos) << usage;
    EXPECT_EQ(result.out, usage + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(f.home().snapshot(), before);
    EXPECT_EQ(f.daemon().connectionCount(), 0u);
}

// Names each case from its words. This is why caseName maps every character to a letter, a digit
// or '_'.
INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandHelp, ::testing::ValuesIn(helpCases()),
                         [](const auto& info) { return caseName(info.param); });

// The usage says what each option the command reads does.
TEST(CommandHelpTexts, NameEveryOptionTheCommandsRead) {
    // For each command, this lists the option names, with their value placeholders, that its usage
    // must mention.
    const std::vector<std::pair<std::string, std::vector<std::string>>> options{
        {"acquire",
         {"--tool <name>", "--reason <text>", "--ttl <seconds>", "--pid <n>", "--display",
          "--subagent", "--if-background"}},
        {"hold",
         {"--reason <text>", "--for <duration>", "--ttl <seconds>", "--pid <n>", "--tool <name>",
          "--display"}},
        {"release", {"--tool <name>", "--all", "--subagent"}},
        {"status", {"--json"}},
        {"install-hooks", {"--tool <name>", "--dry-run"}},
        {"uninstall-hooks", {"--tool <name>", "--dry-run"}},
        {"mcp", {"--tool <name>"}},
    };
    for (const auto& [word, names] : options) {
        const std::string usage = usageOf(word);
        for (const auto& name : names)
            EXPECT_NE(usage.find("\n  " + name + "  "), std::string::npos) << word << ": " << name;
        EXPECT_EQ(usage.find("Mac"), std::string::npos) << word;
        // The usage must not end in a newline, because the help and error checks expect exactly
        // one newline to be added after it.
        EXPECT_NE(usage.back(), '\n') << word;
    }
}

struct Typo {
    std::vector<std::string> words;
    std::string problem;
};

// Lets gtest print a Typo as its word list only, when it reports a failing parameter.
void PrintTo(const Typo& typo, std::ostream* out) {
    *out << ::testing::PrintToString(typo.words);
}

// Builds eleven cases for each of the two hook commands, twenty-two in all. The command is put in
// front of the words, and the expected message is prefixed with "velantrix <command>: ". For
// example, {"--dryrun", "--tool", "pi"} becomes {"install-hooks", "--dryrun", "--tool", "pi"},
// expecting "velantrix install-hooks: unknown option '--dryrun'". The escape-byte case expects the
// byte to be shown as the text \x1b.
std::vector<Typo> typos() {
    std::vector<Typo> cases;
    for (const std::string command : {"install-hooks", "uninstall-hooks"}) {
        const std::vector<Typo> each{
            {{"--dryrun", "--tool", "pi"}, "unknown option '--dryrun'"},
            {{"--tool", "pi", "--Dry-run"}, "unknown option '--Dry-run'"},
            {{"--tool=pi", "--verbose=2"}, "unknown option '--verbose'"},
            {{"-n", "--tool", "pi"}, "unknown option '-n'"},
            {{"--tool", "pi", "--dry-run", "--\x1b[2J"}, "unknown option '--\\x1b[2J'"},
            {{"--tool"}, "option '--tool' needs a value"},
            {{"--tool", "--dry-run"}, "option '--tool' needs a value"},
            {{"--dry-run=no", "--tool", "pi"}, "option '--dry-run' takes no value"},
            {{"--dry-run", "pi"}, "unexpected argument 'pi'"},
            {{"codex"}, "unexpected argument 'codex'"},
            {{"--tool", "pi", "-"}, "unexpected argument '-'"},
        };
        // Each Typo is taken by value so it can be changed and then moved into the result.
        for (Typo typo : each) {
            typo.words.insert(typo.words.begin(), command);
            typo.problem = "velantrix " + command + ": " + typo.problem;
            cases.push_back(std::move(typo));
        }
    }
    return cases;
}

class HookCommandTypo : public ::testing::TestWithParam<Typo> {};

// Hooks are installed first so that uninstall-hooks has something it could remove. The snapshot is
// taken after that install, so any change made by the typo run would show.
TEST_P(HookCommandTypo, IsAUsageErrorThatTouchesNothing) {
    const Typo& typo = GetParam();
    AgentHome f;
    // Hooks to remove, for uninstall-hooks.
    ASSERT_EQ(f.run({"install-hooks"}).exitStatus, 0);
    const auto before = f.home().snapshot();

    const ProgramResult result = f.run(typo.words);

    // A usage error exits with status 2. Stdout stays empty, and stderr holds the problem line
    // followed by the command's usage.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, typo.problem + "\n" + usageOf(typo.words.front()) + "\n");
    EXPECT_EQ(f.home().snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(InstallAndUninstall, HookCommandTypo, ::testing::ValuesIn(typos()),
                         [](const auto& info) { return caseName(info.param.words); });

// What the strict check lets through still runs: both spellings of an option's value.
TEST(HookCommandOptions, KnownOptionsInEitherSpellingRun) {
    // The dry run spells the value as --tool=pi. It must report what it would write and leave the
    // Pi extension file absent.
    AgentHome f;
    const ProgramResult dry = f.run({"install-hooks", "--dry-run", "--tool=pi"});
    EXPECT_EQ(dry.exitStatus, 0) << dry.err;
    EXPECT_TRUE(dry.out.starts_with("[Pi] would write:\n")) << dry.out;
    EXPECT_FALSE(f.home().read(".pi/agent/extensions/velantrix.ts").has_value());

    // The same option with its value as a separate word really writes the extension.
    const ProgramResult real = f.run({"install-hooks", "--tool", "pi"});
    EXPECT_EQ(real.exitStatus, 0) << real.err;
    EXPECT_EQ(real.out, "[Pi] wrote Pi extension\n");
    EXPECT_TRUE(f.home().read(".pi/agent/extensions/velantrix.ts").has_value());
}

}  // namespace
}  // namespace velantrix::testing
