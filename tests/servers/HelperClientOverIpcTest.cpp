// The helper client over the real IPC layer, against a helper served in this process: the
// connection's own events (pending calls failed, then the loss) reach the client as the layer
// delivers them. The IPC loop and the client's timers are both driven by the test's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "VelantrixDaemon/servers/HelperClient.hpp"
#include "VelantrixDaemon/servers/IpcHelperConnector.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "platform/ipc/IpcListener.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeGroupDatabase.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "platform/testing/ManualClock.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "platform/testing/ScopedFilePermissionsBind.hpp"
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
    void handOverSleepBlock(BlockReply reply) override {
        ++handOvers;
        reply(true, std::nullopt);
    }

    int handOvers = 0;

  private:
    std::weak_ptr<IpcConnection> connection_;
    std::vector<bool>& requests_;
    int& closesLeft_;
};

// What a helper from before the hand-over serves: the same, without that selector.
class WithoutHandOver final : public XPCExportedObject {
  public:
    explicit WithoutHandOver(std::shared_ptr<XPCExportedObject> served)
        : served_(std::move(served)) {}
    bool handleCall(const std::string& selector, const json::Json& args, XPCReply reply) override {
        return selector != HelperXPCProtocol::handOverSleepBlockSelector &&
               served_->handleCall(selector, args, std::move(reply));
    }
    bool handleOneway(const std::string& selector, const json::Json& args) override {
        return served_->handleOneway(selector, args);
    }

  private:
    std::shared_ptr<XPCExportedObject> served_;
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
    bool olderHelper = false;  // serves no hand-over
    std::shared_ptr<ClosingHelper> helper;
    std::shared_ptr<IpcListener> listener;
    std::unique_ptr<HelperClient> client;

    void SetUp() override {
        listener = IpcListener::bind(io, path, 0600,
                                     ipcOptions(VelantrixConstants::helperMachServiceName));
        listener->setAcceptCheck([this](const std::shared_ptr<IpcConnection>& c) {
            helper = std::make_shared<ClosingHelper>(c, requests, closesLeft);
            auto served = exportHelperXPC(helper);
            if (olderHelper)
                served = std::make_shared<WithoutHandOver>(served);
            c->setExportedObject(served);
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

// A daemon that exits while blocking hands the block over; a helper from before the hand-over
// answers it as a call it does not serve, and the block is lifted instead, as before. Either
// way the answer comes well within the wait at exit, and nothing more is asked afterwards.
TEST_F(HelperClientOverIpcTest, AHelperThatServesNoHandOverIsAskedToLiftTheBlock) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "an older helper" : "a helper taking hand-overs");
        olderHelper = older;
        requests.clear();
        client = std::make_unique<HelperClient>(scheduler,
                                                std::make_shared<IpcHelperConnector>(io, path));
        bool blocked = false;
        client->setSleepBlocked(true, [&] { blocked = true; });
        ASSERT_TRUE(runUntil([&] { return blocked; }));

        bool done = false;
        client->handOverSleepBlock(2.0, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        EXPECT_EQ(scheduler.pendingTimers(), 0u) << "answered before the deadline";
        EXPECT_EQ(requests, older ? (std::vector<bool>{true, false}) : std::vector<bool>{true});
        EXPECT_EQ(helper->handOvers, older ? 0 : 1);

        bool asked = false;
        client->setSleepBlocked(true, [&] { asked = true; });
        ASSERT_TRUE(runUntil([&] { return asked; }));
        EXPECT_EQ(requests.size(), older ? 2u : 1u);
    }
}

// Whatever listens on the helper's socket is believed only when it runs as the helper's user:
// another program there is refused before it hears or says anything, and the log names it.
TEST_F(HelperClientOverIpcTest, AProgramOfAnotherUserOnTheHelpersSocketIsNotBelieved) {
    const std::uint32_t me = realUserId();
    client = std::make_unique<HelperClient>(scheduler,
                                            std::make_shared<IpcHelperConnector>(io, path, me + 1));
    bool done = false;
    client->setSleepBlocked(true, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done && client->isReapplyPending(); }));
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(client->lastApplyFailed());
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(logs.sink().contains("Refused the program listening at " + path +
                                     ": it runs as uid " + std::to_string(me) + ", not as uid " +
                                     std::to_string(me + 1) + ", so it is not the helper"));
}

// A socket that refuses the daemon is explained from the group database, whose name service may
// take its time (a directory server that does not answer): the look-up waits on the background
// work, never on the loop that runs the connection (the daemon's main loop, which the hooks'
// acquires wait for), and the refusal is told, once, when it is done.
TEST_F(HelperClientOverIpcTest, TheGroupDatabaseIsAskedAwayFromTheConnectionsLoop) {
    constexpr std::uint32_t uid = 4242;
    auto groups = std::make_shared<FakeGroupDatabase>();
    groups->set(uid, "velantrix", GroupListing{GroupListing::Answer::notListed, "tester"});
    auto lookups = std::make_shared<ManualBackgroundWork>();
    client = std::make_unique<HelperClient>(
        scheduler, std::make_shared<IpcHelperConnector>(io, path, 0, groups, uid, lookups));
    // The socket refuses whoever connects, root too once the permissions bind it.
    std::filesystem::permissions(path, std::filesystem::perms::none);
    {
        const ScopedFilePermissionsBind asAnyUser;
        bool done = false;
        client->setSleepBlocked(true, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    EXPECT_TRUE(groups->asked().empty()) << "the connection's loop asked the group database";
    EXPECT_EQ(lookups->pending(), 1u);
    EXPECT_TRUE(client->lastApplyFailed());
    EXPECT_EQ(client->lastFault(), "");

    lookups->runAll();
    ASSERT_TRUE(runUntil([&] { return !client->lastFault().empty(); }));
    EXPECT_EQ(groups->asked().size(), 1u);
    const std::string refusal = "Cannot reach the helper at " + path +
                                ": permission denied. Only members of the group velantrix may "
                                "reach the helper, and tester is not one";
    EXPECT_TRUE(client->lastFault().starts_with(refusal)) << client->lastFault();
    EXPECT_TRUE(requests.empty());
}

// What each way of failing to reach the helper comes to in the log.
TEST(IpcHelperConnectorTest, DescribesWhyTheHelperCannotBeReached) {
    const std::string path = "/run/morvane.velantrix.helper.sock";
    const auto connectFailed = [](std::errc error) {
        return IpcFailure{.kind = IpcFailure::Kind::connectFailed,
                          .error = std::make_error_code(error)};
    };
    const struct {
        IpcFailure failure;
        std::uint32_t helperUid;
        std::string text;
    } cases[] = {
        {connectFailed(std::errc::no_such_file_or_directory), 0,
         "Cannot reach the helper at " + path +
             ": there is no such socket (is velantrix-helper.socket enabled and started?)"},
        {connectFailed(std::errc::connection_refused), 0,
         "Cannot reach the helper at " + path +
             ": nothing listens there (the helper is not running)"},
        {connectFailed(std::errc::timed_out), 0,
         "Cannot reach the helper at " + path + ": " +
             std::make_error_code(std::errc::timed_out).message()},
        {{.kind = IpcFailure::Kind::serverOfAnotherUser, .peerUid = 1000},
         0,
         "Refused the program listening at " + path +
             ": it runs as uid 1000, not as root, so it is not the helper"},
        {{.kind = IpcFailure::Kind::serverOfAnotherUser},
         42,
         "Refused the program listening at " + path +
             ": it runs as an unknown user, not as uid 42, so it is not the helper"},
        {{.kind = IpcFailure::Kind::closedBeforeAdmission},
         0,
         "The connection to the helper at " + path +
             " was closed before the helper admitted this daemon: its caller check refused this "
             "program, or the helper stopped"},
        {{.kind = IpcFailure::Kind::broken, .detail = "frame too large"},
         0,
         "The connection to the helper at " + path + " broke: frame too large"},
        {{}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IpcHelperConnector::describe(c.failure, path, c.helperUid), c.text);
    }
}

// A socket that refuses the daemon (permission denied) is explained by what the group database
// says of the user: one not listed in the group is told how an administrator adds them, and only
// a member, whose service manager started before it joined, to log out. The database is asked
// about the daemon's user and the helper's group, and only for that refusal.
TEST(IpcHelperConnectorTest, TellsAUserOutsideTheGroupHowToJoinAndAMemberToLogOut) {
    const std::string path = "/run/morvane.velantrix.helper.sock";
    const std::string denied = "Cannot reach the helper at " + path + ": permission denied. ";
    const IpcFailure refused{.kind = IpcFailure::Kind::connectFailed,
                             .error = std::make_error_code(std::errc::permission_denied)};
    constexpr std::uint32_t uid = 4242;
    const struct {
        const char* name;
        std::optional<GroupListing> listing;  // absent: no entry for the user in the double
        std::string text;
    } cases[] = {
        {"not in the group", GroupListing{GroupListing::Answer::notListed, "tester"},
         denied +
             "Only members of the group velantrix may reach the helper, and tester is not one: "
             "an administrator adds tester to it (`sudo usermod -aG velantrix tester`), then "
             "tester logs out of every session (desktop, terminals, ssh) or restarts the "
             "computer (`loginctl terminate-user tester` ends them all at once; unsaved work is "
             "lost)."},
        {"a member since the service manager started",
         GroupListing{GroupListing::Answer::listed, "tester"},
         denied +
             "tester is in the group velantrix, but the user's service manager, which started "
             "this daemon, lacks it: it keeps the groups the user had when it started, so a user "
             "who has joined the group since must log out of every session (desktop, terminals, "
             "ssh) or restart the computer (`loginctl terminate-user tester` ends them all at "
             "once; unsaved work is lost)."},
        {"the database could not say", GroupListing{GroupListing::Answer::unknown, "tester"},
         denied +
             "Only members of the group velantrix may reach the helper, and the user's service "
             "manager, which started this daemon, lacks it. A user not in the group (`id tester` "
             "does not list it; the group database could not be read here) is added by an "
             "administrator (`sudo usermod -aG velantrix tester`); then, since the service "
             "manager keeps the groups the user had when it started, the user logs out of every "
             "session (desktop, terminals, ssh) or restarts the computer (`loginctl "
             "terminate-user tester` ends them all at once; unsaved work is lost)."},
        {"no account has the uid", std::nullopt,
         denied +
             "Only members of the group velantrix may reach the helper, and the user's service "
             "manager, which started this daemon, lacks it. A user not in the group (`id USER` "
             "does not list it; the group database could not be read here) is added by an "
             "administrator (`sudo usermod -aG velantrix USER`); then, since the service manager "
             "keeps the groups the user had when it started, the user logs out of every session "
             "(desktop, terminals, ssh) or restarts the computer (`loginctl terminate-user USER` "
             "ends them all at once; unsaved work is lost)."},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto groups = std::make_shared<FakeGroupDatabase>();
        if (c.listing)
            groups->set(uid, "velantrix", *c.listing);
        const IpcHelperConnector connector(io, path, 0, groups, uid);
        EXPECT_EQ(connector.describe(refused), c.text);
        EXPECT_EQ(groups->asked(),
                  (std::vector<std::pair<std::uint32_t, std::string>>{{uid, "velantrix"}}));

        // Any other failure is the same whoever the user is, and asks nothing.
        const IpcFailure missing{
            .kind = IpcFailure::Kind::connectFailed,
            .error = std::make_error_code(std::errc::no_such_file_or_directory)};
        EXPECT_EQ(connector.describe(missing), IpcHelperConnector::describe(missing, path, 0));
        EXPECT_EQ(groups->asked().size(), 1u);
    }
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
    void handOverSleepBlock(BlockReply reply) override { reply(true, std::nullopt); }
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
