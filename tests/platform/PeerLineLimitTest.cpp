#include "platform/PeerLineLimit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"

namespace velantrix::testing {
namespace {

class PeerLineLimitTest : public ::testing::Test {
  protected:
    ScopedLogCapture capture;
    Logger peerLog{"morvane.velantrix.helper", "Listener"};
    std::vector<std::pair<double, std::function<void()>>> windows;
    std::shared_ptr<PeerLineLimit> limit = std::make_shared<PeerLineLimit>(
        Logger("morvane.velantrix.helper", "Log"), PeerLineLimit::Budget{30, 3, 4},
        [this](double delay, std::function<void()> task) {
            windows.emplace_back(delay, std::move(task));
        });

    void endWindows() {
        for (auto& window : std::exchange(windows, {}))
            window.second();
    }
    std::vector<std::string> written() { return capture.sink().messages("Listener"); }
    std::vector<std::string> summaries() {
        return capture.sink().messages("Log", LogLevel::notice);
    }
};

// One user's flood leaves another user's lines untouched, and says what it left out once its
// window ends.
TEST_F(PeerLineLimitTest, EachUidHasABudgetOfItsOwnPerWindow) {
    for (int i = 0; i < 10; ++i)
        limit->log(peerLog, LogLevel::info, 1000, "flood " + std::to_string(i));
    limit->log(peerLog, LogLevel::info, 1001, "another user's line");
    EXPECT_EQ(written(),
              (std::vector<std::string>{"flood 0", "flood 1", "flood 2", "another user's line"}));
    EXPECT_EQ(capture.sink().lines()[0].level, LogLevel::info);
    // A window for each uid, of the budget's length.
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].first, 30);
    EXPECT_TRUE(summaries().empty());
    endWindows();
    // Only a window that left something out says so.
    EXPECT_EQ(summaries(),
              std::vector<std::string>{"… 7 lines of uid 1000 left out in the last 30 s"});
    limit->log(peerLog, LogLevel::error, 1000, "after the window");
    EXPECT_EQ(written().back(), "after the window");
    EXPECT_EQ(windows.size(), 1u);
}

// Refused peers may come under any number of uids (a user's namespace has thousands): all their
// refusals together have a budget too, past which no uid's window is opened for them.
TEST_F(PeerLineLimitTest, RefusalsOfManyUidsShareOneBudget) {
    for (std::uint32_t uid = 100000; uid < 100000 + 5000; ++uid)
        limit->refusal(peerLog, LogLevel::error, uid, "refused uid " + std::to_string(uid));
    EXPECT_EQ(written().size(), 4u);
    EXPECT_EQ(windows.size(), 5u);  // the refusals' and the four uids' written
    // A user's own lines are still within that user's budget.
    limit->log(peerLog, LogLevel::info, 1000, "a block change of uid 1000");
    EXPECT_EQ(written().back(), "a block change of uid 1000");
    endWindows();
    EXPECT_EQ(summaries(),
              std::vector<std::string>{"… 4996 lines of refused peers left out in the last 30 s"});
}

// A refusal past its uid's budget is counted with that uid.
TEST_F(PeerLineLimitTest, ARefusalPastItsUidsBudgetCountsThere) {
    for (int i = 0; i < 4; ++i)
        limit->refusal(peerLog, LogLevel::error, 7, "refused " + std::to_string(i));
    EXPECT_EQ(written().size(), 3u);
    endWindows();
    EXPECT_EQ(summaries(), std::vector<std::string>{"… 1 line of uid 7 left out in the last 30 s"});
}

TEST_F(PeerLineLimitTest, AWindowEndingAfterTheLimitIsGoneDoesNothing) {
    for (int i = 0; i < 5; ++i)
        limit->log(peerLog, LogLevel::info, 1, "line");
    auto pending = std::exchange(windows, {});
    limit.reset();
    for (auto& window : pending)
        window.second();
    EXPECT_TRUE(summaries().empty());
}

}  // namespace
}  // namespace velantrix::testing
