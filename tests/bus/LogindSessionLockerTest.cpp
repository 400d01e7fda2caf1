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

struct LogindSessionLockerTest : ::testing::Test {
    FakeLogin1& fake = FakeLogin1::instance();
    std::shared_ptr<SystemBusConnection> connection = std::make_shared<SystemBusConnection>();

    SessionLockOutcome lock(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        LogindSessionLocker locker(connection, testing::ownEffectiveUserId(), timeout);
        std::promise<SessionLockOutcome> answer;
        auto answered = answer.get_future();
        locker.lockOwnSessions(
            [&](const SessionLockOutcome& outcome) { answer.set_value(outcome); });
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return answered.get();
    }
    // The sessions this test locked.
    std::vector<std::string> locked() {
        const auto all = fake.lockedSessions(testing::ownPid());
        return {all.begin() + static_cast<std::ptrdiff_t>(lockedBefore), all.end()};
    }
    // The fake is shared by the tests of one run: what a test changed goes back.
    void TearDown() override {
        fake.stall(testing::ownPid(), false);
        fake.setSessions(testing::ownPid(), "", {});
    }
    const std::size_t lockedBefore = fake.lockedSessions(testing::ownPid()).size();
};

TEST_F(LogindSessionLockerTest, LocksTheSessionLogindNamesAsTheUsersDisplay) {
    fake.setSessions(testing::ownPid(), "c2", {"c2", "7"});
    const auto outcome = lock();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.locked, std::vector<std::string>{"c2"});
    EXPECT_EQ(locked(), std::vector<std::string>{"c2"});
}

TEST_F(LogindSessionLockerTest, WithoutADisplaySessionEverySessionOfTheUserOnASeatIsLocked) {
    fake.setSessions(testing::ownPid(), "", {"3", "5"});
    const auto outcome = lock();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.locked, (std::vector<std::string>{"3", "5"}));
    EXPECT_EQ(locked(), (std::vector<std::string>{"3", "5"}))
        << "neither another user's session nor one without a seat";
}

TEST_F(LogindSessionLockerTest, AUserWithoutASessionOrALogindThatDoesNotAnswerLocksNothing) {
    auto outcome = lock();
    EXPECT_TRUE(outcome.locked.empty());
    EXPECT_NE(outcome.failure.find("logind knows no session of user"), std::string::npos)
        << outcome.failure;

    fake.setSessions(testing::ownPid(), "c2", {});
    fake.stall(testing::ownPid(), true);
    outcome = lock(std::chrono::milliseconds(200));
    EXPECT_TRUE(outcome.locked.empty());
    EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
    fake.stall(testing::ownPid(), false);
    EXPECT_TRUE(locked().empty());
}

}  // namespace
}  // namespace velantrix
