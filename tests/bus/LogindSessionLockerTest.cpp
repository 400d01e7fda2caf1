/*
 * Checks which of the user's logind sessions LogindSessionLocker locks, against a shared fake
 * logind that keeps sessions and locks per calling pid. Each test sets the sessions and the
 * display session with setSessions. lock() then builds a locker for the own effective user id,
 * runs lockOwnSessions and waits for the one outcome given to its callback. The fake's list of
 * locked sessions also holds what earlier tests locked, so the fixture counts it when built and
 * locked() keeps only the entries after that count. TearDown clears the stall and the sessions so
 * the next test starts with none.
 */
#include "platform/bus/LogindSessionLocker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/ProcessExit.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"

namespace velantrix {
namespace {

using testing::FakeLogin1;
using testing::FakeSession;

struct LogindSessionLockerTest : ::testing::Test {
    FakeLogin1& fake = FakeLogin1::instance();
    std::shared_ptr<SystemBusConnection> connection = std::make_shared<SystemBusConnection>();

    // The timeout goes to the locker. The 20 s wait below outlasts the 10 s default, so a locker
    // that gives up still answers before the wait ends. A second answer would make set_value
    // throw.
    SessionLockOutcome lock(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        LogindSessionLocker locker(connection, testing::ownEffectiveUserId(), timeout);
        std::promise<SessionLockOutcome> answer;
        auto answered = answer.get_future();
        locker.lockOwnSessions(
            [&](const SessionLockOutcome& outcome) { answer.set_value(outcome); });
        // EXPECT rather than ASSERT, as ASSERT_* cannot be used in a function that returns a
        // value. Without an answer, get() blocks until one comes.
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return answered.get();
    }
    // The sessions this test locked.
    std::vector<std::string> locked() {
        const auto all = fake.lockedSessions(testing::ownPid());
        // If two sessions were locked before this test and it locks c2, the fake lists three and
        // this returns {"c2"}.
        return {all.begin() + static_cast<std::ptrdiff_t>(lockedBefore), all.end()};
    }
    // The fake is shared by the tests of one run: what a test changed goes back.
    void TearDown() override {
        fake.stall(testing::ownPid(), false);
        fake.setSessions(testing::ownPid(), "", {});
    }
    // Declared after fake, and members are built in declaration order, so the count is read from
    // an already bound fake.
    const std::size_t lockedBefore = fake.lockedSessions(testing::ownPid()).size();
};

TEST_F(LogindSessionLockerTest, LocksTheSessionLogindNamesAsTheUsersDisplay) {
    // c2 is named as the display beside session 7. Only c2 may be locked, since a qualifying
    // display session is taken alone.
    fake.setSessions(testing::ownPid(), "c2", {{.id = "c2"}, {.id = "7"}});
    const auto outcome = lock();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.locked, std::vector<std::string>{"c2"});
    EXPECT_EQ(locked(), std::vector<std::string>{"c2"});
}

TEST_F(LogindSessionLockerTest, WithoutADisplaySessionEveryScreenOfTheUserOnASeatIsLocked) {
    // With no display named, both qualifying sessions are locked, in the order the fake lists
    // them.
    fake.setSessions(testing::ownPid(), "", {{.id = "3"}, {.id = "5", .type = "x11"}});
    const auto outcome = lock();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.locked, (std::vector<std::string>{"3", "5"}));
    EXPECT_EQ(locked(), (std::vector<std::string>{"3", "5"}))
        << "neither another user's session nor one without a seat";
}

// Only the screen the user sits at is locked: a session of the user on a seat, local, graphical,
// active and of a user's class, the display session first; never an ssh login or a remote
// desktop that logind names as the display, a text console or a session in the background.
TEST_F(LogindSessionLockerTest, OnlyTheUsersActiveLocalGraphicalSessionsOnASeatAreLocked) {
    const FakeSession ssh{.id = "s1", .type = "tty", .seat = "", .remote = true};
    const FakeSession remoteDesktop{.id = "r1", .type = "x11", .seat = "", .remote = true};
    const FakeSession console{.id = "tty3", .type = "tty"};
    struct Case {
        const char* what;
        std::string display;
        std::vector<FakeSession> sessions;
        std::vector<std::string> locked;  // none: the failure says that none qualifies
    };
    // Each case gives the display, the sessions and what must be locked. For example, the ssh
    // login s1, named as the display beside 2, has no seat and is remote, so only 2 is locked.
    const Case cases[] = {
        {"an ssh login as the display, nothing else", "s1", {ssh}, {}},
        {"an ssh login as the display beside the seat's session", "s1", {ssh, {.id = "2"}}, {"2"}},
        {"a remote desktop as the display beside a local one",
         "r1",
         {remoteDesktop, {.id = "3", .type = "x11"}},
         {"3"}},
        {"a remote desktop that claims a seat", "", {{.id = "r2", .remote = true}}, {}},
        {"a text console on a seat", "", {console}, {}},
        {"a text console as the display beside a graphical session",
         "tty3",
         {console, {.id = "4", .type = "mir"}},
         {"4"}},
        {"an inactive graphical session beside the active one",
         "5",
         {{.id = "5", .active = false}, {.id = "6"}},
         {"6"}},
        {"an inactive graphical session alone", "5", {{.id = "5", .active = false}}, {}},
        {"a session in the background", "", {{.id = "8", .sessionClass = "background"}}, {}},
        {"a graphical session of unknown type", "", {{.id = "9", .type = "unspecified"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.setSessions(testing::ownPid(), c.display, c.sessions);
        // Counted per case, because earlier cases of this test add to the fake's list after
        // lockedBefore was taken.
        const std::size_t before = fake.lockedSessions(testing::ownPid()).size();
        const auto outcome = lock();
        EXPECT_EQ(outcome.locked, c.locked);
        const auto all = fake.lockedSessions(testing::ownPid());
        EXPECT_EQ((std::vector<std::string>{all.begin() + static_cast<std::ptrdiff_t>(before),
                                            all.end()}),
                  c.locked);
        // An empty expectation means the locker refuses, and its failure must state what a session
        // needs to qualify.
        if (c.locked.empty())
            EXPECT_NE(outcome.failure.find("is local, graphical (x11, wayland or mir) and active "
                                           "on a seat"),
                      std::string::npos)
                << outcome.failure;
        else
            EXPECT_EQ(outcome.failure, "");
    }
}

TEST_F(LogindSessionLockerTest, AUserWithoutASessionOrALogindThatDoesNotAnswerLocksNothing) {
    // No sessions have been set for this pid in this test, so the fake has none to offer.
    auto outcome = lock();
    EXPECT_TRUE(outcome.locked.empty());
    EXPECT_NE(outcome.failure.find("logind knows no session of user"), std::string::npos)
        << outcome.failure;

    fake.setSessions(testing::ownPid(), "c2", {});
    // While stalled, the fake does not answer. The 200 ms timeout makes the locker give up well
    // within lock()'s 20 s wait.
    fake.stall(testing::ownPid(), true);
    outcome = lock(std::chrono::milliseconds(200));
    EXPECT_TRUE(outcome.locked.empty());
    EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
    fake.stall(testing::ownPid(), false);
    // Checked after the stall ends, so a locker that timed out has locked nothing late.
    EXPECT_TRUE(locked().empty());
}

}  // namespace
}  // namespace velantrix
