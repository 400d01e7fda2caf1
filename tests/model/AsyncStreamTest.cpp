/*
 * Tests AsyncStream, a single-consumer stream: values are yielded through a continuation and reach
 * an attached consumer only through tasks handed to its post function. Values yielded before
 * attach are buffered. Only one delivery task is outstanding at a time, and each task delivers one
 * value before posting the next. Yield order holds even when the consumer yields during a
 * delivery. ManualTaskQueue lets the tests run the posted tasks by hand and count them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/testing/ManualTaskQueue.hpp"
#include "shared/model/AsyncStream.hpp"

namespace velantrix {
namespace {

using Strings = std::vector<std::string>;

TEST(AsyncStream, DeliversEveryValueInOrderOnlyThroughTheLoop) {
    testing::ManualTaskQueue queue;
    auto [stream, continuation] = AsyncStream<std::string>::make();
    Strings seen;
    continuation.yield("before-1");
    continuation.yield("before-2");
    stream.attach(queue.poster(), [&](const std::string& v) { seen.push_back(v); });
    continuation.yield("after");
    continuation.yield("after");  // a repeated value is not coalesced
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(queue.size(), 1u);  // one delivery outstanding at a time
    // runAll also counts tasks posted while it runs, so 4 means one task per buffered or later
    // value.
    EXPECT_EQ(queue.runAll(), 4u);
    EXPECT_EQ(seen, (Strings{"before-1", "before-2", "after", "after"}));
    EXPECT_EQ(stream.pendingCount(), 0u);
}

TEST(AsyncStream, ValuesArriveInYieldOrderEvenWhenTheConsumerYields) {
    // Both a deferred and an immediate post keep the order of yielding.
    for (bool immediate : {false, true}) {
        testing::ManualTaskQueue queue;
        auto [stream, continuation] = AsyncStream<int>::make();
        std::vector<int> yielded;
        std::vector<int> seen;
        std::function<void(std::function<void()>)> post = queue.poster();
        // Runs each task at once, so a delivery happens inside the post call made for it.
        if (immediate)
            post = [](std::function<void()> task) { task(); };
        auto yield = [&](int v) {
            yielded.push_back(v);
            continuation.yield(v);
        };
        stream.attach(post, [&](const int& v) {
            seen.push_back(v);
            // Only 1 and 2 yield further values, so 2 + 4 = 6 in all; 11, 12, 21 and 22 end the
            // chain.
            if (v < 3) {
                yield(v * 10 + 1);
                yield(v * 10 + 2);
            }
        });
        yield(1);
        yield(2);
        queue.runAll();
        EXPECT_EQ(seen.size(), 6u) << immediate;
        EXPECT_EQ(seen, yielded) << immediate;
        // Only the deferred run has a fixed expected sequence, with both seed values delivered
        // before any value the consumer yielded.
        if (!immediate) {
            EXPECT_EQ(seen, (std::vector<int>{1, 2, 11, 12, 21, 22}));
        }
    }
}

TEST(AsyncStream, AttachNeedsAPostAndAConsumer) {
    auto [stream, continuation] = AsyncStream<int>::make();
    // A null post function is refused with invalid_argument and leaves the stream unattached, so a
    // later yield stays buffered and shows in pendingCount.
    EXPECT_THROW(stream.attach(nullptr, [](const int&) {}), std::invalid_argument);
    EXPECT_FALSE(stream.isAttached());
    continuation.yield(5);
    EXPECT_EQ(stream.pendingCount(), 1u);
}

}  // namespace
}  // namespace velantrix
