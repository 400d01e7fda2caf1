// The helper client over the real IPC layer, against a helper served in this process: the
// connection's own events (pending calls failed, then the loss) reach the client as the layer
// delivers them. The IPC loop and the client's timers are both driven by the test's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "VelantrixDaemon/servers/HelperClient.hpp"
#include "VelantrixDaemon/servers/IpcHelperConnector.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "platform/ipc/IpcListener.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualClock.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "shared/model/VelantrixConstants.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

// A helper that closes its side of the connection, unanswered, when asked for a state it is
// told to fail on, and applies every other request.
class ClosingHelper final : public HelperXPCProtocol {
  public:
    ClosingHelper(std::weak_ptr<IpcConnection> connection, std::vector<bool>& requests,
                  int& closesLeft)
        : connection_(std::move(connection)), requests_(requests), closesLeft_(closesLeft) {}

    void setSleepBlocked(bool blocked,
                         std::function<void(bool, std::optional<DomainError>)> reply) override {
        requests_.push_back(blocked);
        if (closesLeft_ > 0) {
            --closesLeft_;
            if (auto c = connection_.lock())
                c->invalidate();
            return;
        }
        reply(blocked, std::nullopt);
    }
    void sleepBlockedState(std::function<void(bool)> reply) override { reply(false); }
    void version(std::function<void(std::string)> reply) override {
        reply(std::string(VelantrixConstants::version));
    }

  private:
    std::weak_ptr<IpcConnection> connection_;
    std::vector<bool>& requests_;
    int& closesLeft_;
};

class HelperClientOverIpcTest : public ::testing::Test {
  protected:
    ScopedLogCapture logs;
    TempDir dir;
    std::string path = dir.str() + "/helper.sock";
    asio::io_context io;
    ManualClock clock;
    ManualScheduler scheduler{clock};
    std::vector<bool> requests;
    int closesLeft = 0;
    std::shared_ptr<IpcListener> listener;
    std::unique_ptr<HelperClient> client;

    void SetUp() override {
        listener = IpcListener::bind(io, path, 0600,
                                     ipcOptions(VelantrixConstants::helperMachServiceName));
        listener->setAcceptCheck([this](const std::shared_ptr<IpcConnection>& c) {
            c->setExportedObject(
                exportHelperXPC(std::make_shared<ClosingHelper>(c, requests, closesLeft)));
            return true;
        });
        listener->resume();
        client = std::make_unique<HelperClient>(scheduler,
                                                std::make_shared<IpcHelperConnector>(io, path));
    }
    void TearDown() override {
        client.reset();
        listener->stop();
        settle();
    }

    // Runs the IPC loop and the client's posted work until the condition holds and nothing more
    // is under way, within a generous bound.
    bool runUntil(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            settle();
            if (condition())
                return true;
        }
        return false;
    }
    void settle() {
        for (int quiet = 0; quiet < 3;) {
            io.restart();
            const std::size_t ran = io.run_for(std::chrono::milliseconds(2));
            const std::size_t posted = scheduler.pendingPosts();
            scheduler.runDue();
            quiet = ran == 0 && posted == 0 ? quiet + 1 : 0;
        }
    }
};

TEST_F(HelperClientOverIpcTest, AHelperThatGoesAwayDuringACallCostsOneStepOfTheBackOff) {
    closesLeft = 1;
    bool done = false;
    client->setSleepBlocked(true, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done && !client->isConnected(); }));

    // The failed call and the lost connection are one failure: one re-apply, after 1 s.
    EXPECT_TRUE(client->lastApplyFailed());
    EXPECT_EQ(client->reconnectAttempts(), 1);
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
    EXPECT_EQ(scheduler.nextDueIn(), 1.0);

    scheduler.advance(1.0);
    ASSERT_TRUE(runUntil([&] { return !client->lastApplyFailed(); }));
    EXPECT_EQ(requests, (std::vector<bool>{true, true}));
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->reconnectAttempts(), 0);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

// A helper that answers the version with far more text than the helper's frames may hold.
class VerboseHelper final : public HelperXPCProtocol {
  public:
    void setSleepBlocked(bool blocked,
                         std::function<void(bool, std::optional<DomainError>)> reply) override {
        reply(blocked, std::nullopt);
    }
    void sleepBlockedState(std::function<void(bool)> reply) override { reply(false); }
    void version(std::function<void(std::string)> reply) override {
        reply(std::string(kHelperIpcLimits.maxFrameBytes + 1, 'v'));
    }
};

// Whatever listens on the helper's socket, the daemon reads it with the helper's limits: a reply
// larger than the helper's frames fails the call instead of being taken in.
TEST(IpcHelperConnectorTest, RefusesAReplyLargerThanTheHelpersFrames) {
    TempDir dir;
    const std::string path = dir.str() + "/helper.sock";
    asio::io_context io;
    auto listener = IpcListener::bind(io, path, 0600);  // the layer's widest limits
    listener->setAcceptCheck([](const std::shared_ptr<IpcConnection>& c) {
        c->setExportedObject(exportHelperXPC(std::make_shared<VerboseHelper>()));
        return true;
    });
    listener->resume();

    IpcHelperConnector connector(io, path);
    auto connection = connector.connect({});
    std::optional<std::string> version;
    std::optional<DomainError> failure;
    connection->proxy([&](const DomainError& e) { failure = e; })->version([&](std::string v) {
        version = std::move(v);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!version && !failure && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(version.has_value());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->domain(), IpcErrors::domain);
    connection->invalidate();
    listener->stop();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace velantrix::testing
