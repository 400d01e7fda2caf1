/*
 * Runs the helper's program on this process's asio context, on a thread of its own, with logind's
 * blocker and the delays given; the destructor drops the work guard, stops the context and joins
 * that thread.
 */
#include "tests/road/InProcessHelper.hpp"

#include <gtest/gtest.h>

#include "platform/linux/ProcCodeIdentitySource.hpp"

namespace velantrix::testing {

InProcessHelper::InProcessHelper(const std::string& socket, Delays delays) {
    HelperProgram::Options options;
    options.makeBlocker = [] { return SleepBlocker::makeLogind(); };
    options.identities = std::make_shared<ProcCodeIdentitySource>();
    options.endpoint = {socket, 0600};
    options.deadManDelaySeconds = delays.deadMan;
    options.silenceLimitSeconds = delays.silence;
    options.handOverGraceSeconds = delays.grace;
    // A wish of the helper to exit fails the test instead of ending this process.
    options.exit = [](int) { ADD_FAILURE() << "the helper wanted to exit"; };
    program_ = std::make_unique<HelperProgram>(io_, options);
    program_->start();
    // The work guard keeps run() going while the helper has nothing to do.
    loop_ = std::thread([this] { io_.run(); });
}

InProcessHelper::~InProcessHelper() {
    work_.reset();
    io_.stop();
    loop_.join();
}

}  // namespace velantrix::testing
