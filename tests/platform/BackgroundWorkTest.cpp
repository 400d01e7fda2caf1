#include "platform/BackgroundWork.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace velantrix {
namespace {

TEST(BackgroundWorkTest, RunsEachJobAwayFromTheCallerAndWaitsForRunningJobsWhenDestroyed) {
    std::atomic<int> finished{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> ranOn;
    {
        ThreadBackgroundWork work;
        work.run([&] { ranOn.set_value(std::this_thread::get_id()); });
        EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
        for (int i = 0; i < 3; ++i)
            work.run([&, released] {
                released.wait();
                ++finished;
            });
        release.set_value();
    }
    EXPECT_EQ(finished.load(), 3);
}

}  // namespace
}  // namespace velantrix
