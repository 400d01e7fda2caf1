#include "VelantrixHelper/SleepBlocker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "tests/support/RecordingSleepSwitches.hpp"

namespace velantrix {
namespace {

using testing::RecordingClamshell;
using testing::RecordingIdleAssertion;
using testing::ScopedLogCapture;
using testing::SwitchJournal;
using Calls = std::vector<std::string>;

std::vector<std::string> messages(const testing::CapturingLogSink& sink) {
    std::vector<std::string> out;
    for (const auto& line : sink.lines()) {
        EXPECT_EQ(line.subsystem, "morvane.velantrix.helper");
        EXPECT_EQ(line.category, "SleepBlocker");
        out.push_back(line.message);
    }
    return out;
}

class SleepBlockerTest : public ::testing::Test {
  protected:
    ScopedLogCapture capture;
    std::shared_ptr<SwitchJournal> journal = std::make_shared<SwitchJournal>();
    std::shared_ptr<RecordingIdleAssertion> idle =
        std::make_shared<RecordingIdleAssertion>(journal);
    std::shared_ptr<RecordingClamshell> lid = std::make_shared<RecordingClamshell>(journal);
};

TEST_F(SleepBlockerTest, ConstructionClearsTheLidSwitchAndEveryApplyIsLogged) {
    SleepBlocker blocker(idle, lid);
    EXPECT_EQ(journal->calls(), (Calls{"disableSleep(0)"}));
    EXPECT_FALSE(blocker.isBlocked());

    blocker.set(true);
    blocker.set(true);
    blocker.set(false);
    EXPECT_FALSE(blocker.isBlocked());
    EXPECT_EQ(journal->calls(), (Calls{"disableSleep(0)", "ensure", "disableSleep(1)", "ensure",
                                       "disableSleep(1)", "release", "disableSleep(0)"}));
    EXPECT_EQ(messages(capture.sink()),
              (Calls{"init — clearing any stale disablesleep state from a prior instance",
                     "set(blocked: true) — was false", "set complete — isBlocked=true",
                     "set(blocked: true) — was true", "set complete — isBlocked=true",
                     "set(blocked: false) — was true", "set complete — isBlocked=false"}));
}

TEST_F(SleepBlockerTest, LidFailureWhileBlockingReachesTheCallerWithoutACompletionLine) {
    SleepBlocker blocker(idle, lid);
    lid->failWith = std::make_exception_ptr(std::runtime_error("lid refused"));
    EXPECT_THROW(blocker.set(true), std::runtime_error);
    EXPECT_FALSE(blocker.isBlocked());
    EXPECT_TRUE(idle->hasIdleAssertion());
    EXPECT_FALSE(capture.sink().contains("set complete"));

    // The lock was released on the way out: the next request goes through.
    lid->failWith = nullptr;
    blocker.set(false);
    EXPECT_FALSE(idle->hasIdleAssertion());
}

TEST_F(SleepBlockerTest, ClearIfClearsOnlyWhenTheConditionHolds) {
    SleepBlocker blocker(idle, lid);
    blocker.set(true);
    journal->clear();

    EXPECT_FALSE(blocker.clearIf([] { return false; }));
    EXPECT_TRUE(blocker.isBlocked());
    EXPECT_TRUE(journal->calls().empty());

    EXPECT_TRUE(blocker.clearIf([] { return true; }));
    EXPECT_FALSE(blocker.isBlocked());
    EXPECT_EQ(journal->calls(), (Calls{"release", "disableSleep(0)"}));

    EXPECT_THROW(blocker.clearIf([]() -> bool { throw std::runtime_error("x"); }),
                 std::runtime_error);
    blocker.set(true);  // the lock is free again
    EXPECT_TRUE(blocker.isBlocked());
}

// A request arriving while the condition is being tested waits until the clearing is done, so
// it is applied after it and wins.
TEST_F(SleepBlockerTest, ClearIfHoldsTheLockFromTheTestToTheClearing) {
    SleepBlocker blocker(idle, lid);
    blocker.set(true);
    journal->clear();

    std::thread request;
    bool cleared = blocker.clearIf([&] {
        request = std::thread([&] { blocker.set(true); });
        // Give the request every chance to run; with the lock held it cannot.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < deadline && journal->calls().empty())
            std::this_thread::yield();
        return journal->calls().empty();
    });
    request.join();
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(blocker.isBlocked());
    EXPECT_EQ(journal->calls(), (Calls{"release", "disableSleep(0)", "ensure", "disableSleep(1)"}));
}

// A closed-lid switch that notices when two applies overlap.
class OverlapDetectingClamshell final : public ClamshellSleepControlling {
  public:
    void setDisableSleep(bool) override {
        if (inside_.fetch_add(1) != 0)
            overlapped = true;
        for (int i = 0; i < 200; ++i)
            std::this_thread::yield();
        inside_.fetch_sub(1);
    }
    std::atomic<bool> overlapped{false};

  private:
    std::atomic<int> inside_{0};
};

TEST_F(SleepBlockerTest, ConcurrentRequestsAreAppliedOneAtATime) {
    auto overlapping = std::make_shared<OverlapDetectingClamshell>();
    SleepBlocker blocker(idle, overlapping);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (i % 5 == 4)
                    (void)blocker.isBlocked();
                else if (i % 7 == 6)
                    blocker.clearIf([] { return true; });
                else
                    blocker.set((i + t) % 2 == 0);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlapping->overlapped);
}

}  // namespace
}  // namespace velantrix
