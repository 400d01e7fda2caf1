#include "platform/bus/ServiceReadiness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/testing/FakeNotifySocket.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::FakeNotifySocket;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ServiceReadinessTest, TellsTheServiceManagerOnItsSocketAndNothingWithoutOne) {
    TempDir dir;
    FakeNotifySocket manager(dir.str() + "/notify");
    {
        // Run by hand or by a test: there is nobody to tell.
        ScopedEnv unset("NOTIFY_SOCKET", std::nullopt);
        EXPECT_FALSE(notifyServiceReady());
        EXPECT_EQ(manager.receive(0.2), std::nullopt);
    }
    {
        // A socket that is not there (the manager went): not told, and no failure.
        ScopedEnv gone("NOTIFY_SOCKET", dir.str() + "/gone");
        EXPECT_FALSE(notifyServiceReady());
    }
    ScopedEnv set("NOTIFY_SOCKET", manager.path());
    EXPECT_TRUE(notifyServiceReady());
    EXPECT_EQ(manager.receive(5), "READY=1");
}

}  // namespace
}  // namespace velantrix
