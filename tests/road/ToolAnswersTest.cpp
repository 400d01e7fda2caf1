// What the tool and the MCP server tell of a request, with the real programs: a daemon held up
// past the tool's time-out may still act on what it was sent, and a hold for a process that is
// not there is refused, placing nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/ConversingProgram.hpp"
#include "shared/model/Json.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

const std::string kBinaryDir = VELANTRIX_BINARY_DIR;

// The answer to one MCP tool call: its text and whether it is an error.
struct ToolAnswer {
    std::string text;
    bool isError = false;
};

class ToolAnswers : public ::testing::Test {
  protected:
    std::unique_ptr<ConversingProgram> startMcp() const {
        const std::string program = kBinaryDir + "/velantrix";
        return std::make_unique<ConversingProgram>(
            program, std::vector<std::string>{program, "mcp", "--tool", "codex"},
            programs.environment());
    }
    static ToolAnswer callTool(ConversingProgram& mcp, const std::string& tool,
                               const std::string& arguments) {
        mcp.writeLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                      R"(","arguments":)" + arguments + "}}");
        const json::Json answer = json::parse(mcp.readLine());
        const json::Json& result = answer.at("result");
        return {result.at("content").at(0).at("text").get<std::string>(),
                result.at("isError").get<bool>()};
    }

    // Runs the tool on a thread of its own, so that several can wait on the daemon at once.
    std::future<ProgramResult> velantrixLater(std::vector<std::string> arguments,
                                              ProgramInput input = ProgramInput::none()) const {
        return std::async(std::launch::async,
                          [this, arguments = std::move(arguments), input = std::move(input)] {
                              return programs.velantrix(arguments, input);
                          });
    }

    RoadPrograms programs;
};

const std::string kSeeAndRelease =
    " when it does: `velantrix status` shows what is held, and `velantrix release --all` "
    "releases everything.";
const std::string kUnanswered = "The Velantrix daemon did not answer within 2 s, so ";

// The daemon stopped (as a debugger or a deadlock would hold it) past the tool's 2 s: what it
// was sent is done when it goes on, so the tool and the MCP server must not say that it was
// not, and must say how to see it and undo it.
TEST_F(ToolAnswers, ARequestTheDaemonDidNotAnswerInTimeMayStillTakeEffect) {
    auto helper = programs.startHelper();
    auto daemon = programs.startDaemon();
    auto mcp = startMcp();

    ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    auto hold = velantrixLater({"hold", "--for", "1h"});
    auto acquire = velantrixLater({"acquire", "--tool", "claude-code"},
                                  ProgramInput::pipe(R"({"session_id":"s1"})"));
    const ToolAnswer keepAwake = callTool(*mcp, "keep_awake", R"({"reason":"deploy"})");
    const ProgramResult held = hold.get();
    const ProgramResult acquired = acquire.get();
    ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);

    EXPECT_EQ(held.exitStatus, 1);
    EXPECT_EQ(held.out, "");
    EXPECT_EQ(held.err,
              "hold: " + kUnanswered + "the hold may still be placed" + kSeeAndRelease + "\n");
    EXPECT_EQ(acquired.exitStatus, 0);
    EXPECT_EQ(acquired.err, "velantrix: " + kUnanswered + "the acquire may still take effect" +
                                kSeeAndRelease + "\n");
    EXPECT_TRUE(keepAwake.isError);
    EXPECT_EQ(keepAwake.text, kUnanswered + "the hold may still be placed" + kSeeAndRelease);

    // And so it is: both holds and the acquire are in place once the daemon goes on.
    ASSERT_TRUE(eventually([&] { return programs.heldKeys().size() == 3; }));
    const std::set<std::string> keys = programs.heldKeys();
    EXPECT_EQ(keys.count("claude-code:s1"), 1u);
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                            [](const std::string& key) { return key.rfind("hold:", 0) == 0; }),
              2);

    ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    auto releaseAll = velantrixLater({"release", "--all"});
    auto release = velantrixLater({"release", "--tool", "claude-code"},
                                  ProgramInput::pipe(R"({"session_id":"s1"})"));
    const ToolAnswer releaseAwake =
        callTool(*mcp, "release_awake", R"({"hold_id":"hold:0a1b2c3d"})");
    const ProgramResult releasedAll = releaseAll.get();
    const ProgramResult released = release.get();
    ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);

    EXPECT_EQ(releasedAll.exitStatus, 1);
    EXPECT_EQ(releasedAll.out, "");
    EXPECT_EQ(releasedAll.err, "velantrix: " + kUnanswered + "everything may still be released" +
                                   kSeeAndRelease + "\n");
    EXPECT_EQ(released.exitStatus, 0);
    EXPECT_EQ(released.err, "velantrix: " + kUnanswered + "the release may still take effect" +
                                kSeeAndRelease + "\n");
    EXPECT_TRUE(releaseAwake.isError);
    EXPECT_EQ(releaseAwake.text,
              kUnanswered + "the release may still take effect" + kSeeAndRelease);
    EXPECT_TRUE(eventually([&] { return programs.heldKeys().empty(); }));
}

// A hold that is to end with a process, for a process that is not there, would end at once
// while the agent or the user was told the computer stays awake: refused, nothing placed.
TEST_F(ToolAnswers, AHoldForAProcessThatIsNotThereIsRefused) {
    auto daemon = programs.startDaemon();
    auto mcp = startMcp();
    // A process that has ended and been reaped.
    const std::string gone = std::to_string(programs.velantrix({"--version"}).pid);

    const ProgramResult held = programs.velantrix({"hold", "--for", "1h", "--pid", gone});
    EXPECT_EQ(held.exitStatus, 1);
    EXPECT_EQ(held.out, "");
    EXPECT_EQ(held.err, "hold failed: no process " + gone + "\n");

    const ToolAnswer keepAwake =
        callTool(*mcp, "keep_awake", R"({"reason":"build","pid":)" + gone + "}");
    EXPECT_TRUE(keepAwake.isError);
    EXPECT_EQ(keepAwake.text, "no process " + gone);
    EXPECT_EQ(programs.heldKeys(), std::set<std::string>{});

    // A process that runs is held for.
    ConversingProgram job("/bin/sleep", {"sleep", "600"});
    const ToolAnswer placed = callTool(
        *mcp, "keep_awake", R"({"reason":"build","pid":)" + std::to_string(job.pid()) + "}");
    EXPECT_FALSE(placed.isError) << placed.text;
    EXPECT_EQ(programs.heldKeys().size(), 1u);
}

}  // namespace
}  // namespace velantrix::testing
