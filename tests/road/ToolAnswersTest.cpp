// What the tool and the MCP server tell of a request, with the real programs: a hold for a
// process that is not there is refused, placing nothing.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/ConversingProgram.hpp"
#include "shared/model/Json.hpp"
#include "tests/road/RoadPrograms.hpp"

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

    RoadPrograms programs;
};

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
