/*
 * Checks that runMainLoop keeps running an io_context's posted handlers after one throws. A
 * std::exception is logged at error level as "main loop handler failed: " followed by its what(),
 * and any other thrown value as "unknown exception", both under the given logger's category.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/MainLoop.hpp"
#include "platform/testing/CapturingLogSink.hpp"

namespace velantrix::testing {
namespace {

// A task that throws, whatever it throws, is logged and the tasks after it still run.
TEST(MainLoopTest, ATaskThatThrowsIsLoggedAndTheLoopGoesOn) {
    ScopedLogCapture capture;
    asio::io_context io;
    std::vector<int> ran;
    asio::post(io, [&] {
        ran.push_back(1);
        throw std::runtime_error("state file vanished");
    });
    asio::post(io, [&] {
        ran.push_back(2);
        // Throwing an int covers the path for a value that is not a std::exception.
        throw 42;
    });
    asio::post(io, [&] { ran.push_back(3); });

    // Returns only after all three handlers have run, since the checks below follow the call
    // directly.
    runMainLoop(io, Logger("morvane.velantrix.daemon", "Boot"));

    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(capture.sink().messages("Boot", LogLevel::error),
              (std::vector<std::string>{"main loop handler failed: state file vanished",
                                        "main loop handler failed: unknown exception"}));
}

}  // namespace
}  // namespace velantrix::testing
