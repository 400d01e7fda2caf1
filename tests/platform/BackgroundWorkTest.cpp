/*
 * Tests ThreadBackgroundWork. Jobs run off the caller's thread, and destruction waits for both
 * running and queued jobs. A thread count caps how many jobs run at once, and jobs may submit
 * further jobs. Jobs wait on a shared future so they pile up before they are released, and the
 * counters are checked only after the work object's scope ends.
 */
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
        // get() blocks until the first job has run, and its thread id must differ from the test
        // thread's.
        EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
        for (int i = 0; i < 3; ++i)
            work.run([&, released] {
                released.wait();
                ++finished;
            });
        // The jobs are released just before the scope ends, so the destructor must wait for all
        // three blocked jobs; finished == 3 shows it does.
        release.set_value();
    }
    EXPECT_EQ(finished.load(), 3);
}

TEST(BackgroundWorkTest, ManyJobsShareABoundedSetOfThreadsAndEveryOneRuns) {
    std::atomic<int> finished{0};
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        ThreadBackgroundWork work(3);
        for (int i = 0; i < 200; ++i)
            work.run([&, released] {
                const int now = ++running;
                int seen = mostRunning.load();
                // Raises mostRunning to the highest concurrency seen. A failed exchange reloads
                // seen, and the loop stops once another thread has recorded a value at least as
                // high.
                while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
                }
                released.wait();
                --running;
                ++finished;
            });
        EXPECT_EQ(work.threadCount(), 3u) << "no thread per job";
        release.set_value();
    }  // the jobs still queued run before the threads are joined
    EXPECT_EQ(finished.load(), 200);
    EXPECT_LE(mostRunning.load(), 3);
}

TEST(BackgroundWorkTest, AJobGivenByAJobRunsToo) {
    std::atomic<int> finished{0};
    {
        ThreadBackgroundWork work(1);
        work.run([&] {
            // On a one-thread pool this job is queued while that only thread is busy, yet the
            // destructor must still run it, giving 2.
            work.run([&] { ++finished; });
            ++finished;
        });
    }
    EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace velantrix
