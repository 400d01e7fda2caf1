#include "cli/CLIStdin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cli/JsonEndScanner.hpp"
#include "platform/testing/TestPipe.hpp"

namespace velantrix::testing {
namespace {

using namespace std::chrono_literals;
using State = JsonEndScanner::State;

struct ScanCase {
    std::vector<std::string> pieces;
    std::vector<State> states;
};

TEST(JsonEndScanner, SaysWhenTheTopLevelValueCouldBeComplete) {
    const std::vector<ScanCase> cases{
        {{"{\"a\":1}"}, {State::candidate}},
        {{"  \n[1,", "[2]", "]"}, {State::incomplete, State::incomplete, State::candidate}},
        {{"{\"s\":\"}\"", ",\"t\":\"\\\"}\"", "}"},
         {State::incomplete, State::incomplete, State::candidate}},
        {{"{\"s\":\"\\", "\"}\"}"}, {State::incomplete, State::candidate}},
        {{"{}", "  \n"}, {State::candidate, State::never}},
        {{"42"}, {State::never}},
        {{"\"text\""}, {State::never}},
        {{"{\"a\":1}x"}, {State::never}},
        {{"{\"a\":{\"b\":[1,2,{}]}", "}"}, {State::incomplete, State::candidate}},
    };
    for (const ScanCase& c : cases) {
        JsonEndScanner scanner;
        for (std::size_t i = 0; i < c.pieces.size(); ++i)
            EXPECT_EQ(scanner.feed(c.pieces[i]), c.states[i]) << c.pieces[i];
    }
}

TEST(JsonEndScanner, AFailedCandidateStaysInvalid) {
    JsonEndScanner scanner;
    EXPECT_EQ(scanner.feed("{\"a\":x}"), State::candidate);
    scanner.markInvalid();
    EXPECT_EQ(scanner.feed("}"), State::never);
}

TEST(CLIStdin, ATerminalIsNeverRead) {
    TestTerminal terminal;
    terminal.type("{\"session_id\":\"typed\"}\n");
    EXPECT_EQ(CLIStdin::readData(terminal.followerFd()), std::nullopt);
    EXPECT_EQ(CLIStdin::sessionKey(terminal.followerFd()), std::nullopt);
}

TEST(CLIStdin, AClosedEmptyPipeGivesNothing) {
    TestPipe pipe;
    pipe.closeWriter();
    EXPECT_EQ(CLIStdin::readData(pipe.readFd()), std::nullopt);
}

TEST(CLIStdin, AWriterThatSendsNothingInTimeGivesNothing) {
    TestPipe pipe;
    // The first wait is 100 ms; the payload comes well after it, but before the 0.3 s deadline
    // would have passed had the reader kept waiting.
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        pipe.write("{\"session_id\":\"late\"}");
    });
    EXPECT_EQ(CLIStdin::readData(pipe.readFd()), std::nullopt);
    late.join();
}

TEST(CLIStdin, JsonInTwoPiecesIsReturnedOnceItParsesWhileThePipeStaysOpen) {
    TestPipe pipe;
    std::promise<void> done;
    auto returned = done.get_future();
    std::thread writer([&] {
        pipe.write("{\"session_id\":");
        std::this_thread::sleep_for(50ms);
        pipe.write("\"two\"}");
        // Written before the 0.3 s deadline: a reader that did not stop at complete JSON
        // would take these bytes in too.
        returned.wait_for(200ms);
        pipe.write("\n{\"more\":1}");
    });
    const auto data = CLIStdin::readData(pipe.readFd());
    done.set_value();
    writer.join();
    EXPECT_EQ(data, "{\"session_id\":\"two\"}");
}

TEST(CLIStdin, AnArrayCountsAsCompleteJson) {
    TestPipe pipe;
    pipe.write("[1, {\"a\": \"]\"}]");
    EXPECT_EQ(CLIStdin::readData(pipe.readFd()), "[1, {\"a\": \"]\"}]");
}

TEST(CLIStdin, TextThatIsNotJsonIsReturnedAsReadAtEndOfInput) {
    TestPipe pipe;
    pipe.write("session_id=xyz");
    pipe.closeWriter();
    EXPECT_EQ(CLIStdin::readData(pipe.readFd()), "session_id=xyz");
    TestPipe again;
    again.write("session_id=xyz");
    again.closeWriter();
    EXPECT_EQ(CLIStdin::sessionKey(again.readFd()), std::nullopt);
}

TEST(CLIStdin, APayloadThatNeverBecomesJsonEndsAtTheDeadline) {
    TestPipe pipe;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        pipe.write("{\"session_id\":\"");
        while (!stop) {
            pipe.write("x");
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto data = CLIStdin::readData(pipe.readFd());
    stop = true;
    writer.join();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->rfind("{\"session_id\":\"x", 0), 0u);
}

TEST(CLIStdin, MoreThanFourMebibytesEndsTheRead) {
    TestPipe pipe;
    const std::size_t total = CLIStdin::sizeLimit + 3 * CLIStdin::readSize;
    std::thread writer([&] {
        pipe.write("[\"");
        pipe.write(std::string(total, 'a'));
        pipe.closeWriter();
    });
    const auto data = CLIStdin::readData(pipe.readFd());
    // The reader stopped, so the writer's last pieces have no taker.
    pipe.drain();
    writer.join();
    ASSERT_TRUE(data);
    EXPECT_GT(data->size(), CLIStdin::sizeLimit);
    EXPECT_LT(data->size(), total);
}

TEST(CLIStdin, EachCallReadsAfresh) {
    TestPipe pipe;
    pipe.write("{\"session_id\":\"s\",\"agent_id\":\"a\"}");
    pipe.closeWriter();
    EXPECT_EQ(CLIStdin::sessionKey(pipe.readFd()), "s");
    EXPECT_EQ(CLIStdin::agentID(pipe.readFd()), std::nullopt);
}

}  // namespace
}  // namespace velantrix::testing
