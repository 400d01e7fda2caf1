#include "shared/policy/SleepBlockPolicy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/RecordingSleepSwitches.hpp"

namespace velantrix {
namespace {

using testing::RecordingClamshell;
using testing::RecordingIdleAssertion;
using testing::SwitchJournal;
using Calls = std::vector<std::string>;

struct LidFailure : std::runtime_error {
    int code;
    LidFailure(int code, const std::string& text) : std::runtime_error(text), code(code) {}
};

class SleepBlockPolicyTest : public ::testing::Test {
  protected:
    std::shared_ptr<SwitchJournal> journal = std::make_shared<SwitchJournal>();
    std::shared_ptr<RecordingIdleAssertion> idle =
        std::make_shared<RecordingIdleAssertion>(journal);
    std::shared_ptr<RecordingClamshell> lid = std::make_shared<RecordingClamshell>(journal);

    void failLid(int code, const std::string& text) {
        lid->failWith = std::make_exception_ptr(LidFailure(code, text));
    }
    // Blocks; the code of the failure thrown, 0 when none.
    static int codeOfBlocking(SleepBlockPolicy& policy) {
        try {
            policy.set(true);
        } catch (const LidFailure& e) {
            return e.code;
        }
        return 0;
    }
};

TEST_F(SleepBlockPolicyTest, ConstructionLiftsAStaleLidBlockOnlyAndSurvivesItsFailure) {
    {
        SleepBlockPolicy policy(idle, lid);
        EXPECT_FALSE(policy.isBlocked());
        EXPECT_EQ(journal->calls(), (Calls{"disableSleep(0)"}));
    }
    journal->clear();
    failLid(5, "no lid");
    SleepBlockPolicy policy(idle, lid);
    EXPECT_FALSE(policy.isBlocked());
    EXPECT_EQ(journal->calls(), (Calls{"disableSleep(0)"}));
}

TEST_F(SleepBlockPolicyTest, BlockAndUnblockApplyIdleFirstThenLidEveryTime) {
    SleepBlockPolicy policy(idle, lid);
    journal->clear();

    policy.set(true);
    EXPECT_TRUE(policy.isBlocked());
    EXPECT_TRUE(idle->hasIdleAssertion());
    EXPECT_TRUE(lid->disabled);
    policy.set(true);  // a resend reapplies both switches
    EXPECT_EQ(journal->calls(), (Calls{"ensure", "disableSleep(1)", "ensure", "disableSleep(1)"}));

    journal->clear();
    policy.set(false);
    policy.set(false);
    EXPECT_FALSE(policy.isBlocked());
    EXPECT_FALSE(idle->hasIdleAssertion());
    EXPECT_FALSE(lid->disabled);
    EXPECT_EQ(journal->calls(),
              (Calls{"release", "disableSleep(0)", "release", "disableSleep(0)"}));
}

TEST_F(SleepBlockPolicyTest, LidFailureWhileBlockingIsRethrownUnchangedAndKeepsTheOldState) {
    SleepBlockPolicy policy(idle, lid);

    // From unblocked: the error reaches the caller, isBlocked stays false, the idle lock stays.
    failLid(1, "lid switch refused\n");
    try {
        policy.set(true);
        FAIL() << "expected the lid failure";
    } catch (const LidFailure& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_STREQ(e.what(), "lid switch refused\n");
    }
    EXPECT_FALSE(policy.isBlocked());
    EXPECT_TRUE(idle->hasIdleAssertion());

    // From blocked: a failing resend throws and isBlocked stays true.
    lid->failWith = nullptr;
    policy.set(true);
    failLid(2, "again");
    EXPECT_THROW(policy.set(true), LidFailure);
    EXPECT_TRUE(policy.isBlocked());
}

// The idle lock cannot be had (logind refuses it): the lid is still kept from suspending, the
// caller hears of the failure, and something is held that an unblock lets go of.
TEST_F(SleepBlockPolicyTest, IdleFailureWhileBlockingStillSwitchesTheLidAndIsRethrown) {
    SleepBlockPolicy policy(idle, lid);
    journal->clear();
    idle->failWith = std::make_exception_ptr(LidFailure(13, "idle lock refused"));
    EXPECT_EQ(codeOfBlocking(policy), 13);
    EXPECT_EQ(journal->calls(), (Calls{"ensure", "disableSleep(1)"}));
    EXPECT_TRUE(lid->disabled);
    EXPECT_TRUE(policy.isBlocked());

    // Both failing: the caller hears of the lid's failure.
    failLid(2, "lid switch refused");
    EXPECT_EQ(codeOfBlocking(policy), 2);

    lid->failWith = nullptr;
    idle->failWith = nullptr;
    policy.set(false);
    EXPECT_FALSE(lid->disabled);
    EXPECT_FALSE(policy.isBlocked());
}

TEST_F(SleepBlockPolicyTest, LidFailureWhileUnblockingIsSwallowedAfterTheIdleRelease) {
    SleepBlockPolicy policy(idle, lid);
    policy.set(true);
    journal->clear();
    failLid(1, "stuck");

    EXPECT_NO_THROW(policy.set(false));
    EXPECT_FALSE(policy.isBlocked());
    EXPECT_FALSE(idle->hasIdleAssertion());
    EXPECT_EQ(journal->calls(), (Calls{"release", "disableSleep(0)"}));
}

}  // namespace
}  // namespace velantrix
