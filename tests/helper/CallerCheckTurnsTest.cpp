#include "VelantrixHelper/CallerCheckTurns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velantrix::testing {
namespace {

using namespace std::chrono_literals;

// The processor time of the checks' threads, as the test sets it.
struct FakeCpu {
    std::atomic<double> seconds{0};
    std::function<double()> clock() {
        return [this] { return seconds.load(); };
    }
};

CallerCheckTurns::TimePoint in(std::chrono::milliseconds delay) {
    return std::chrono::steady_clock::now() + delay;
}

TEST(CallerCheckTurnsTest, EachUsersChecksTakeTurnsWhileAnotherUsersGoOn) {
    FakeCpu cpu;
    CallerCheckTurns turns(0.5, cpu.clock());
    std::atomic<bool> firstGivenBack{false};
    std::atomic<bool> secondCame{false};
    auto first = std::make_unique<CallerCheckTurns::Turn>(turns.take(7, in(30000ms)));
    ASSERT_TRUE(first->came());
    auto second = std::async(std::launch::async, [&] {
        const CallerCheckTurns::Turn turn = turns.take(7, in(30000ms));
        secondCame = true;
        return turn.came() && firstGivenBack.load();
    });
    // Another user's check does not wait for the first user's.
    EXPECT_TRUE(turns.take(8, in(30000ms)).came());
    // Time for the second to come, were it to come beside the first.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(secondCame);
    firstGivenBack = true;
    first.reset();
    EXPECT_TRUE(second.get()) << "the user's second check came before the first was given back";
}

// A user whose turn cannot come by the check's deadline is refused then, told why: another of
// its checks under way, or the time its checks used not repaid yet. A debt that ends before the
// deadline only makes the check wait.
TEST(CallerCheckTurnsTest, AUserWhoseTurnDoesNotComeByTheDeadlineIsToldWhy) {
    FakeCpu cpu;
    CallerCheckTurns turns(0.5, cpu.clock());
    {
        const CallerCheckTurns::Turn underWay = turns.take(7, in(30000ms));
        const CallerCheckTurns::Turn refused = turns.take(7, in(50ms));
        EXPECT_FALSE(refused.came());
        EXPECT_EQ(refused.refusal(),
                  "its turn did not come in time: another connection of uid 7 was being checked "
                  "(the helper checks one connection of a user at a time)");
        cpu.seconds = 100;  // the check under way uses 100 s of processor time
    }
    const CallerCheckTurns::Turn refused = turns.take(7, in(50ms));
    EXPECT_FALSE(refused.came());
    EXPECT_NE(refused.refusal().find("the checks of the connections of uid 7 have used the time "
                                     "the helper gives one user (50% of one CPU), and the next "
                                     "may start in 100 s"),
              std::string::npos)
        << refused.refusal();
    EXPECT_TRUE(turns.take(8, in(50ms)).came());

    {
        const CallerCheckTurns::Turn cheap = turns.take(9, in(30000ms));
        ASSERT_TRUE(cheap.came());
        cpu.seconds = 100.02;
    }
    EXPECT_TRUE(turns.take(9, in(30000ms)).came());
}

}  // namespace
}  // namespace velantrix::testing
