// Runs the real program under a copy of /bin/sh named like an agent, and checks which process
// the acquire names as its owner.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/LinuxProcessTable.hpp"
#include "shared/model/AgentKind.hpp"
#include "shared/policy/ProcessResolver.hpp"
#include "tests/cli/CLITestSupport.hpp"

namespace velantrix::testing {
namespace {

using json::Json;

// Each test gets its own home with a fake daemon through home_, and runs the program under a shell
// copy whose file name is what a process-tree walk sees.
class ProcessTree : public ::testing::Test {
  protected:
    // A copy of /bin/sh under the given program name.
    std::string shellNamed(const std::string& name) {
        // Copies go into a bin folder inside the test home, so names never collide across tests.
        const auto folder = home_.dir().path() / "bin";
        std::filesystem::create_directories(folder);
        const std::string path = (folder / name).string();
        copyExecutable("/bin/sh", path);
        return path;
    }

    // Runs script with the shell copy; in it, "$0" is the velantrix program. The trailing ":"
    // keeps the shell from replacing itself with its last command.
    ProgramResult runUnder(const std::string& shell, const std::string& script,
                           const ProgramInput& input = ProgramInput::none(),
                           EnvironmentChanges environment = {},
                           std::vector<std::string> extra = {}) {
        // argv[0] is the copy's file name; after -c and the script, the next word becomes "$0"
        // inside the script, so "$0" runs the program, and extra words become "$1" onward, visible
        // as the shell's own arguments.
        std::vector<std::string> argv{std::filesystem::path(shell).filename().string(), "-c",
                                      script + "; :", velantrixBinary()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProgram(shell, argv, input, home_.environment(std::move(environment)));
    }

    // Expects exactly one request at the daemon; returns nothing when there is none or it has no
    // pid, so nullopt means no owner was named.
    std::optional<std::int32_t> sentPid() {
        const auto bodies = home_.daemon().requestBodies();
        EXPECT_EQ(bodies.size(), 1u);
        if (bodies.empty())
            return std::nullopt;
        const Json request = Json::parse(bodies.front());
        if (!request.contains("pid"))
            return std::nullopt;
        return request.at("pid").get<std::int32_t>();
    }

    // Whether this test itself runs below an agent, which every walk would then find.
    static bool runsUnderAnAgent() {
        // A positive ancestor pid means the test itself runs below an agent, which any walk would
        // then find.
        return ProcessResolver().findAncestor(AgentKind::allProcessNames()) > 0;
    }

    CLITestHome home_;
};

TEST_F(ProcessTree, AcquireNamesTheAgentThatRanTheHook) {
    const std::string claude = shellNamed("claude");
    // result.pid is the pid of the shell copy, the program's parent, so the walk must stop at its
    // agent-named parent.
    const ProgramResult result = runUnder(claude, R"("$0" acquire s1 --tool claude-code)");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(sentPid(), result.pid);
}

TEST_F(ProcessTree, TheWalkPassesThroughShellsBetweenAgentAndTool) {
    // The inner /bin/sh gets "$0" as its own $0, so the program runs two levels below the named
    // shell and the walk must pass the unnamed shell to reach it.
    const std::string codex = shellNamed("codex");
    const ProgramResult result =
        runUnder(codex, R"(/bin/sh -c '"$0" acquire s1 --tool codex; :' "$0")");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(sentPid(), result.pid);
}

TEST_F(ProcessTree, ADeadExplicitPidFallsBackToTheTree) {
    const std::string claude = shellNamed("claude");
    // 2147483647 is the largest 32-bit pid, not expected to be alive, so the program warns on
    // stderr and the walk still finds the shell copy.
    const ProgramResult result =
        runUnder(claude, R"("$0" acquire s1 --tool claude-code --pid 2147483647)");
    EXPECT_EQ(result.err,
              "velantrix: --pid 2147483647 is not alive \u2014 falling back to process-tree "
              "resolution\n");
    EXPECT_EQ(sentPid(), result.pid);
}

TEST_F(ProcessTree, ALiveExplicitPidWinsForASessionKey) {
    const std::string claude = shellNamed("claude");
    // The test's own process is alive, so this explicit pid wins over the tree although it isn't
    // an agent.
    const std::string self = std::to_string(LinuxProcessTable::currentPid());
    const ProgramResult result =
        runUnder(claude, R"("$0" acquire s1 --tool claude-code --pid )" + self);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(sentPid(), LinuxProcessTable::currentPid());
}

TEST_F(ProcessTree, BackgroundShellAndSubagentAcquiresIgnoreAnExplicitPid) {
    const std::string claude = shellNamed("claude");
    const std::string self = std::to_string(LinuxProcessTable::currentPid());
    // The background acquire reads the tool call from stdin and names the shell copy despite
    // --pid.
    const ProgramResult background = runUnder(
        claude, R"("$0" acquire --tool claude-code --if-background --pid )" + self,
        ProgramInput::pipe(R"({"tool_name":"Bash","tool_input":{"run_in_background":true}})"));
    EXPECT_EQ(sentPid(), background.pid);

    // A second home gives the subagent run its own daemon, so exactly one body is read; its key
    // joins the tool name to the agent_id from stdin.
    CLITestHome other;
    const ProgramResult subagent = runProgram(
        claude,
        {"claude", "-c",
         R"("$0" acquire --tool claude-code --subagent --pid )" + self + "; :", velantrixBinary()},
        ProgramInput::pipe(R"({"agent_id":"a1"})"), other.environment());
    const auto bodies = other.daemon().requestBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(Json::parse(bodies.front()).at("pid"), subagent.pid);
    EXPECT_EQ(Json::parse(bodies.front()).at("key"), "claude-code:a1");
}

TEST_F(ProcessTree, PiIsFoundByItsArgumentsWhenTheEnvironmentNamesIt) {
    // Skipped below an agent, since any walk would then find that agent and the pid checks would
    // not hold.
    if (runsUnderAnAgent())
        GTEST_SKIP() << "this test runs below an agent process";
    const std::string node = shellNamed("node");
    // The environment variable names the tool and the script path among the shell's arguments
    // identifies it; together they make the node-named shell the owner.
    const ProgramResult result =
        runUnder(node, R"("$0" acquire s1 --tool pi)", ProgramInput::none(), {{"AI_AGENT", "pi"}},
                 {"/usr/lib/node_modules/pi-coding-agent/cli.js"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(sentPid(), result.pid);
}

TEST_F(ProcessTree, PiNeedsItsEnvironmentAndItsToolName) {
    if (runsUnderAnAgent())
        GTEST_SKIP() << "this test runs below an agent process";
    const std::string node = shellNamed("node");
    const std::vector<std::string> piArguments{"pi-coding-agent"};
    // The path argument alone, without the environment variable, names no owner.
    runUnder(node, R"("$0" acquire s1 --tool pi)", ProgramInput::none(), {}, piArguments);
    EXPECT_EQ(sentPid(), std::nullopt);

    CLITestHome other;
    // The environment variable with a different tool name names no owner either.
    runProgram(
        node,
        {"node", "-c", R"("$0" acquire s1 --tool codex; :)", velantrixBinary(), "pi-coding-agent"},
        ProgramInput::none(), other.environment({{"PI_CODING_AGENT", "true"}}));
    const auto bodies = other.daemon().requestBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_FALSE(Json::parse(bodies.front()).contains("pid"));
}

TEST_F(ProcessTree, AnAgentThatNodeRunsIsFoundByTheNameOfItsScript) {
    if (runsUnderAnAgent())
        GTEST_SKIP() << "this test runs below an agent process";
    // As npm installs Gemini CLI: a link in its bin folder to the package's script, which node
    // runs (here a shell named node, running the script as its hook would run the tool).
    const std::string node = shellNamed("node");
    // A package layout: a script inside the package and a link to it in a bin folder.
    const auto package = home_.dir().path() / "npm/lib/node_modules/@google/gemini-cli/dist";
    std::filesystem::create_directories(package);
    // The shell runs this file as its script, so "$0" is the link path and "$1" is the program
    // passed after it.
    std::ofstream(package / "index.js") << R"("$1" acquire s1 --tool gemini-cli; :)" << '\n';
    const auto bin = home_.dir().path() / "npm/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(package / "index.js", bin / "gemini");

    // The shell is started with the link's path, not the script's, and the walk must still
    // recognize the agent from it.
    const ProgramResult result =
        runProgram(node, {"node", (bin / "gemini").string(), velantrixBinary()},
                   ProgramInput::none(), home_.environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(sentPid(), result.pid);
}

TEST_F(ProcessTree, WithoutAnAgentAncestorNoPidIsSent) {
    if (runsUnderAnAgent())
        GTEST_SKIP() << "this test runs below an agent process";
    // A plain /bin/sh carries no agent name, so the acquire goes through without a pid.
    const ProgramResult result = runUnder("/bin/sh", R"("$0" acquire s1 --tool claude-code)");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(sentPid(), std::nullopt);
}

}  // namespace
}  // namespace velantrix::testing
