#include "cli/CLIStdin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "cli/JsonEndScanner.hpp"
#include "platform/testing/PseudoTerminal.hpp"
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
        {{"\xEF\xBB", "\xBF{}"}, {State::incomplete, State::candidate}},
        {{" \xEF\xBB\xBF{}"}, {State::never}},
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

// A payload source on a manual clock: chunks that arrive at given times, optionally followed
// by the writer's end. Waits move the clock to the next arrival, or by the whole time-out when
// nothing arrives within it; every wait is recorded.
class ScriptedSource final : public CLIStdin::Source {
  public:
    struct Arrival {
        double atMilliseconds;
        std::string bytes;
    };

    explicit ScriptedSource(std::vector<Arrival> arrivals,
                            std::optional<double> endAtMilliseconds = std::nullopt,
                            bool terminal = false)
        : arrivals_(std::move(arrivals)), endAt_(endAtMilliseconds), terminal_(terminal) {}

    // Each read call takes this long.
    double readMilliseconds = 0;

    bool isTerminal() const override { return terminal_; }

    input::PollOutcome pollReadable(int timeoutMilliseconds) override {
        waits.push_back(timeoutMilliseconds);
        const double limit = clock_ + timeoutMilliseconds;
        if (next_ < arrivals_.size() && arrivals_[next_].atMilliseconds <= limit) {
            clock_ = std::max(clock_, arrivals_[next_].atMilliseconds);
            return {1, true, false};
        }
        if (endAt_ && *endAt_ <= limit) {
            clock_ = std::max(clock_, *endAt_);
            return {1, false, true};
        }
        clock_ = limit;
        return {0, false, false};
    }

    // Like a pipe: everything that has arrived, up to count bytes.
    SystemCallResult read(char* buffer, std::size_t count) override {
        ++reads;
        std::size_t filled = 0;
        while (filled < count && next_ < arrivals_.size() &&
               arrivals_[next_].atMilliseconds <= clock_) {
            std::string& bytes = arrivals_[next_].bytes;
            const std::size_t taken = std::min(count - filled, bytes.size() - offset_);
            std::copy_n(bytes.data() + offset_, taken, buffer + filled);
            filled += taken;
            offset_ += taken;
            if (offset_ == bytes.size()) {
                ++next_;
                offset_ = 0;
            }
        }
        clock_ += readMilliseconds;
        return {static_cast<long>(filled), 0};
    }

    double now() const override { return clock_ / 1000; }

    std::vector<int> waits;
    int reads = 0;

  private:
    std::vector<Arrival> arrivals_;
    std::optional<double> endAt_;
    bool terminal_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
    double clock_ = 0;
};

// The waits after the first are the time left on a clock in seconds, truncated to whole
// milliseconds, so each may come out one millisecond short of the exact figure.
::testing::AssertionResult waitsAre(const std::vector<int>& actual,
                                    const std::vector<int>& expected) {
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i)
        same = actual[i] == expected[i] || (i > 0 && actual[i] == expected[i] - 1);
    if (same)
        return ::testing::AssertionSuccess();
    auto result = ::testing::AssertionFailure() << "waits were";
    for (int wait : actual)
        result << " " << wait;
    return result;
}

TEST(CLIStdinTimings, ATerminalIsNeitherWaitedOnNorRead) {
    ScriptedSource source({{0, "{}"}}, 0, true);
    EXPECT_EQ(CLIStdin::readData(source), std::nullopt);
    EXPECT_TRUE(source.waits.empty());
    EXPECT_EQ(source.reads, 0);
}

TEST(CLIStdinTimings, TheFirstWaitIs100Milliseconds) {
    ScriptedSource late({{101, "{\"session_id\":\"late\"}"}});
    EXPECT_EQ(CLIStdin::readData(late), std::nullopt);
    EXPECT_EQ(late.waits, std::vector<int>{100});
    EXPECT_EQ(late.reads, 0);

    ScriptedSource inTime({{100, "{\"session_id\":\"s\"}"}});
    EXPECT_EQ(CLIStdin::readData(inTime), "{\"session_id\":\"s\"}");
}

TEST(CLIStdinTimings, LaterWaitsLastUntilTheDeadlineAndCompleteJsonEndsTheReadAtOnce) {
    // The writer keeps its end open and would send more; the reader stops at complete JSON.
    ScriptedSource source(
        {{30, "{\"session_id\":"}, {80, "\"two\""}, {120.5, "}"}, {150, "\n{\"more\":1}"}});
    EXPECT_EQ(CLIStdin::readData(source), "{\"session_id\":\"two\"}");
    // 100 ms for the first byte, then what is left of the 0.3 s since the read began, truncated.
    EXPECT_TRUE(waitsAre(source.waits, {100, 270, 220}));
    EXPECT_EQ(source.reads, 3);
}

TEST(CLIStdinTimings, APayloadThatNeverBecomesJsonIsReturnedAtTheDeadline) {
    std::vector<ScriptedSource::Arrival> arrivals{{0, "{\"session_id\":\""}};
    for (int at = 10; at <= 1000; at += 20)
        arrivals.push_back({static_cast<double>(at), "x"});
    ScriptedSource source(arrivals);
    // The pieces up to 290 ms are read; nothing more is waited for once 0.3 s have passed.
    EXPECT_EQ(CLIStdin::readData(source), "{\"session_id\":\"" + std::string(15, 'x'));
}

TEST(CLIStdinTimings, APayloadThatIsAlwaysReadyEndsAtTheDeadline) {
    // More than the size limit is there at once, but each read takes 10 ms: the deadline, not
    // the size, ends the read.
    ScriptedSource source({{0, "[\"" + std::string(2 * CLIStdin::sizeLimit, 'a')}});
    source.readMilliseconds = 10;
    const auto data = CLIStdin::readData(source);
    ASSERT_TRUE(data);
    EXPECT_EQ(source.reads, 30);
    EXPECT_EQ(data->size(), 30 * CLIStdin::readSize);
}

TEST(CLIStdinTimings, TheWriterGoingAwayEndsTheRead) {
    ScriptedSource source({{10, "{\"a\":"}}, 40);
    EXPECT_EQ(CLIStdin::readData(source), "{\"a\":");
    EXPECT_TRUE(waitsAre(source.waits, {100, 290}));
    EXPECT_EQ(source.reads, 2);
}

TEST(CLIStdinTimings, TheReadThatCrossesFourMebibytesIsTheLast) {
    // Everything is there at once: only the size limit can end the read before the deadline.
    ScriptedSource source(
        {{0, "[\"" + std::string(CLIStdin::sizeLimit + 5 * CLIStdin::readSize, 'a')}});
    const auto data = CLIStdin::readData(source);
    ASSERT_TRUE(data);
    // 64 full reads hold exactly 4 MiB, which is not more than the limit; the 65th crosses it.
    EXPECT_EQ(data->size(), 65 * CLIStdin::readSize);
    EXPECT_EQ(source.reads, 65);
}

TEST(CLIStdin, ATerminalIsNeverRead) {
    if (const auto why = whyNoPseudoTerminal())
        GTEST_SKIP() << *why;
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

TEST(CLIStdin, CompleteJsonIsReturnedWhileTheWriterKeepsThePipeOpen) {
    TestPipe pipe;
    pipe.write("{\"session_id\":\"open\"}");
    // The writing end stays open throughout: only a reader that stops at complete JSON returns
    // (a reader that waited for the end of input would wait until the pipe is closed below).
    std::atomic<bool> returned{false};
    bool closedFirst = false;
    std::thread closer([&] {
        for (int i = 0; i < 3000 && !returned; ++i)
            std::this_thread::sleep_for(10ms);
        closedFirst = !returned;
        pipe.closeWriter();
    });
    const auto data = CLIStdin::readData(pipe.readFd());
    returned = true;
    closer.join();
    EXPECT_EQ(data, "{\"session_id\":\"open\"}");
    EXPECT_FALSE(closedFirst);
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
    // The first piece is there before the read begins, so that the reader's first wait is met
    // however late the writer's thread runs.
    pipe.write("{\"session_id\":\"");
    std::thread writer([&] {
        while (!stop) {
            pipe.write("x");
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto data = CLIStdin::readData(pipe.readFd());
    stop = true;
    writer.join();
    ASSERT_TRUE(data);
    // How many pieces came in depends on the machine; the read ended, with what it had.
    EXPECT_EQ(data->rfind("{\"session_id\":\"", 0), 0u);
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
