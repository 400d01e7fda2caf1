/*
 * Checks that OnceResumer runs its stored action at most one time, however many resume calls
 * arrive, including two from threads released together by a latch. It also checks that the action
 * runs after the internal lock is let go and that the action is destroyed once it has run. Each
 * test counts calls in an atomic, then makes a late resume to show it is ignored.
 */
#include "shared/model/OnceResumer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace velantrix {
namespace {

TEST(OnceResumer, TwoThreadsRacingFireTheActionOnceWithOneOfTheirValues) {
    // The race is repeated 200 times because a single round may not interleave the threads; each
    // round builds a fresh resumer and counters.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> calls{0};
        std::atomic<int> received{0};
        OnceResumer<int> resumer([&](int value) {
            ++calls;
            received = value;
        });
        // Both threads block on a latch of count 2 until both have arrived, so their resume calls
        // start as close together as possible.
        std::latch start(2);
        std::thread reply([&] {
            start.arrive_and_wait();
            resumer.resume(1);
        });
        std::thread timeout([&] {
            start.arrive_and_wait();
            resumer.resume(2);
        });
        reply.join();
        timeout.join();
        ASSERT_EQ(calls, 1) << "round " << round;
        const int first = received;
        EXPECT_TRUE(first == 1 || first == 2);
        // A resume after the race must neither run the action again nor overwrite the value the
        // winning thread passed.
        resumer.resume(3);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(received, first);
    }
}

TEST(OnceResumer, ActionRunsOutsideTheLockAndIsReleasedAfterwards) {
    // The shared_ptr is moved into the action's captures, so watch expiring after the first resume
    // shows the resumer let go of the action and its captures once it ran.
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::vector<std::string> seen;
    std::unique_ptr<OnceResumer<std::string>> resumer;
    resumer =
        std::make_unique<OnceResumer<std::string>>([&, held = std::move(held)](std::string value) {
            seen.push_back(value);
            resumer->resume("from inside");  // would deadlock if the lock were held
        });
    resumer->resume("first");
    EXPECT_EQ(seen, std::vector<std::string>{"first"});
    EXPECT_TRUE(watch.expired());
}

TEST(OnceResumer, AWaitWithoutAValueFinishesOnce) {
    std::atomic<int> calls{0};
    // The void form takes an action with no argument and a resume with none, and follows the same
    // run-once rule.
    OnceResumer<void> resumer([&] { ++calls; });
    std::latch start(2);
    std::thread a([&] {
        start.arrive_and_wait();
        resumer.resume();
    });
    std::thread b([&] {
        start.arrive_and_wait();
        resumer.resume();
    });
    a.join();
    b.join();
    resumer.resume();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velantrix
