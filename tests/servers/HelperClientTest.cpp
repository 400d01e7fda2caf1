// The helper client against a scripted helper, with time moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VelantrixDaemon/servers/HelperClient.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualClock.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "tests/support/FakeHelperConnector.hpp"

namespace velantrix::testing {
namespace {

using Script = FakeHelperConnector::Script;

std::size_t logged(const CapturingLogSink& sink, const std::string& fragment) {
    std::size_t count = 0;
    for (const auto& line : sink.lines())
        if (line.message.find(fragment) != std::string::npos)
            ++count;
    return count;
}

class HelperClientTest : public ::testing::Test {
  protected:
    ScopedLogCapture logs;
    ManualClock clock;
    ManualScheduler scheduler{clock};
    std::shared_ptr<FakeHelperConnector> helper = std::make_shared<FakeHelperConnector>(scheduler);
    HelperClient client{scheduler, helper};
    int completions = 0;

    // Asks for a state and runs what is due now; true when the call has its outcome.
    bool ask(bool blocked) {
        const int before = completions;
        client.setSleepBlocked(blocked, [this] { ++completions; });
        scheduler.runDue();
        return completions > before;
    }
    std::size_t logged(const std::string& fragment) {
        return testing::logged(logs.sink(), fragment);
    }
};

TEST_F(HelperClientTest, AConfirmedBlockKeepsTheConnectionAndLeavesNoTimerBehind) {
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(helper->connectionsOpened(), 0u);

    ASSERT_TRUE(ask(true));
    EXPECT_TRUE(helper->isBlocked());
    EXPECT_TRUE(client.isConnected());
    EXPECT_FALSE(client.lastApplyFailed());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);  // the time-out went with the answer
    EXPECT_EQ(logged("Helper applied blocked=true"), 1u);

    ASSERT_TRUE(ask(false));
    EXPECT_EQ(helper->requests(), (std::vector<bool>{true, false}));
    EXPECT_EQ(helper->connectionsOpened(), 1u);
}

TEST_F(HelperClientTest, AnotherStateThanAskedIsAskedAgainWithAGrowingDelayUntilItMatches) {
    for (int i = 0; i < 7; ++i)
        helper->script(Script::answer(false));
    ASSERT_TRUE(ask(true));
    EXPECT_TRUE(client.lastApplyFailed());
    EXPECT_EQ(logged("The helper at /run/fake-helper.sock answered that the sleep block is off"),
              1u);

    for (double delay : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
        SCOPED_TRACE(delay);
        ASSERT_NEAR(scheduler.nextDueIn(), delay, 1e-9);
        const std::size_t asked = helper->requests().size();
        scheduler.advance(delay - 0.001);
        EXPECT_EQ(helper->requests().size(), asked);
        scheduler.advance(0.001);
        EXPECT_EQ(helper->requests().size(), asked + 1);
    }
    // The eighth answer matches: the back-off starts over and nothing more is scheduled.
    EXPECT_FALSE(client.lastApplyFailed());
    EXPECT_EQ(client.reconnectAttempts(), 0);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    EXPECT_EQ(helper->requests(), std::vector<bool>(8, true));
    EXPECT_EQ(helper->connectionsOpened(), 1u);
}

// The helper answers with the computer's state, which another user's wish may keep blocked: to
// lift this user's block, "blocked" is that done, while to block, "not blocked" is a failure.
TEST(HelperClientAnswers, EachAnswerIsJudgedByWhatWasAsked) {
    struct Case {
        const char* name;
        bool asked;
        bool answered;
        bool failed;
        bool anotherUserBlocks;
        std::string line;
        LogLevel level;
    };
    const Case cases[] = {
        {"blocked as asked", true, true, false, false, "Helper applied blocked=true",
         LogLevel::debug},
        {"lifted as asked", false, false, false, false, "Helper applied blocked=false",
         LogLevel::debug},
        {"lifted for this user while another user blocks", false, true, false, true,
         "Helper applied blocked=false for this user — another user keeps the computer awake",
         LogLevel::debug},
        {"not blocked when asked to block", true, false, true, false,
         "The helper at /run/fake-helper.sock answered that the sleep block is off",
         LogLevel::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture logs;
        ManualClock clock;
        ManualScheduler scheduler{clock};
        auto helper = std::make_shared<FakeHelperConnector>(scheduler);
        HelperClient client{scheduler, helper};
        helper->script(Script::answer(c.answered));
        bool done = false;
        client.setSleepBlocked(c.asked, [&] { done = true; });
        scheduler.runDue();

        ASSERT_TRUE(done);
        EXPECT_EQ(client.lastApplyFailed(), c.failed);
        EXPECT_EQ(client.anotherUserBlocks(), c.anotherUserBlocks);
        EXPECT_TRUE(client.isConnected());
        // Only a failed block is asked for again.
        EXPECT_EQ(client.isReapplyPending(), c.failed);
        EXPECT_EQ(client.reconnectAttempts(), c.failed ? 1 : 0);
        std::vector<std::string> lines;
        for (const auto& line : logs.sink().lines())
            lines.push_back(line.message);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
        const auto atLevel = logs.sink().messages("HelperClient", c.level);
        EXPECT_NE(std::find(atLevel.begin(), atLevel.end(), c.line), atLevel.end());
        EXPECT_EQ(logs.sink().messages("HelperClient", LogLevel::error).empty(), !c.failed);
    }
}

// Another user keeping the computer awake ends a failure before it, since this user's wish is
// applied. Each answer is a detail, at debug level: the change is the acquire's or the release's
// line.
TEST_F(HelperClientTest, AnotherUserKeepingTheBlockEndsAFailureAndEachAnswerIsADetail) {
    helper->script(Script::answer(false));
    ASSERT_TRUE(ask(true));
    ASSERT_TRUE(client.lastApplyFailed());

    const std::string othersBlock =
        "Helper applied blocked=false for this user — another user keeps the computer awake";
    for (int i = 0; i < 3; ++i)
        helper->script(Script::answer(true));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ask(false));
    EXPECT_FALSE(client.lastApplyFailed());
    EXPECT_TRUE(client.anotherUserBlocks());
    EXPECT_EQ(client.reconnectAttempts(), 0);
    EXPECT_EQ(logs.sink().messages("HelperClient", LogLevel::info), std::vector<std::string>{});
    EXPECT_EQ(logs.sink().messages("HelperClient", LogLevel::debug),
              (std::vector<std::string>{"Helper applied blocked=false", othersBlock, othersBlock,
                                        othersBlock}));
    // The re-apply of the failed block wakes, finds no block wanted and sends nothing.
    scheduler.advance(60);
    EXPECT_EQ(helper->requests(), (std::vector<bool>{true, false, false, false}));

    // This user blocks again: the block is this user's too now.
    ASSERT_TRUE(ask(true));
    EXPECT_FALSE(client.anotherUserBlocks());
    EXPECT_EQ(logs.sink().messages("HelperClient", LogLevel::debug).back(),
              "Helper applied blocked=true");
    EXPECT_EQ(logs.sink().messages("HelperClient", LogLevel::error).size(), 1u);
}

// With this user's block lifted, the client asks the helper whether the computer is blocked all
// the same, and follows another user's block as it comes and goes. It asks nothing, and claims
// nothing, while the computer's block may still be this user's own: before a lift was applied
// (a hand-over of the last daemon may hold it), after a block, and after a lift that failed.
TEST_F(HelperClientTest, WithItsBlockLiftedItAsksWhetherAnotherUserKeepsTheComputerAwake) {
    int answers = 0;
    const auto askOthers = [&] {
        const int before = answers;
        client.askWhetherAnotherUserBlocks([&] { ++answers; });
        scheduler.runDue();
        return answers == before + 1;
    };
    helper->setAnotherUserBlocks(true);
    ASSERT_TRUE(askOthers());
    EXPECT_FALSE(client.anotherUserBlocks());
    EXPECT_EQ(helper->stateRequests(), 0u);

    ASSERT_TRUE(ask(false));
    for (const bool others : {true, false, true}) {
        helper->setAnotherUserBlocks(others);
        ASSERT_TRUE(askOthers());
        EXPECT_EQ(client.anotherUserBlocks(), others);
    }
    EXPECT_EQ(helper->stateRequests(), 3u);

    ASSERT_TRUE(ask(true));
    ASSERT_TRUE(askOthers());
    EXPECT_FALSE(client.anotherUserBlocks());
    helper->script(Script::failCall());
    ASSERT_TRUE(ask(false));
    ASSERT_TRUE(askOthers());
    EXPECT_FALSE(client.anotherUserBlocks());
    EXPECT_EQ(helper->stateRequests(), 3u);

    // Lifted again; a question the helper cannot answer claims nothing.
    ASSERT_TRUE(ask(false));
    ASSERT_TRUE(askOthers());
    ASSERT_TRUE(client.anotherUserBlocks());
    helper->refuseConnections(true);
    helper->loseConnection();
    scheduler.runDue();
    ASSERT_TRUE(askOthers());
    EXPECT_FALSE(client.anotherUserBlocks());
}

// What the status gives as the cause of a block not in place is what happened, in plain words,
// with the helper's socket.
TEST_F(HelperClientTest, EachFaultSaysWhatHappenedAndWhere) {
    struct Case {
        const char* name;
        Script script;
        std::string fault;
    };
    const Case cases[] = {
        {"not reached", Script::failCall(),
         "The helper could not be reached at /run/fake-helper.sock: the peer did not reply"},
        {"refused", Script::answer(false, DomainError("SleepBlocker", 3, "logind is gone")),
         "The helper at /run/fake-helper.sock could not block sleep: logind is gone"},
        {"answered off", Script::answer(false),
         "The helper at /run/fake-helper.sock answered that the sleep block is off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        helper->script(c.script);
        ASSERT_TRUE(ask(true));
        EXPECT_TRUE(client.lastApplyFailed());
        EXPECT_EQ(client.lastFault(), c.fault);
        EXPECT_EQ(logged(c.fault), 1u);
    }
}

// A call that fails with its connection is the connection's fault: the log and the status say
// once why the connection ended (the socket's refusal, the loss), each time it is tried again,
// and nothing about the call going unanswered.
TEST(HelperClientFaults, ACallFailingWithItsConnectionIsToldOnceInTheConnectionsWords) {
    const std::string refusal =
        "Cannot reach the helper at /run/fake-helper.sock: permission denied. Only members of the "
        "group velantrix may reach the helper, and tester is not one: …";
    const struct {
        const char* name;
        std::function<void(FakeHelperConnector&)> fail;
        std::string cause;
    } cases[] = {
        {"refused, with the cause", [&](auto& h) { h.refuseConnections(true, refusal); }, refusal},
        {"refused, no more known", [](auto& h) { h.refuseConnections(true); },
         "The connection to the helper at /run/fake-helper.sock was lost (the helper ended or "
         "was restarted)"},
        {"lost during the call", [](auto& h) { h.script(Script::loseConnection()); },
         "The connection to the helper at /run/fake-helper.sock was interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture logs;
        ManualClock clock;
        ManualScheduler scheduler{clock};
        auto helper = std::make_shared<FakeHelperConnector>(scheduler);
        HelperClient client{scheduler, helper};
        c.fail(*helper);
        client.setSleepBlocked(true);
        scheduler.runDue();
        EXPECT_TRUE(client.lastApplyFailed());
        EXPECT_EQ(client.lastFault(), c.cause);
        // Tried again, with the same outcome where the connection is refused.
        scheduler.advance(1.0);

        std::vector<std::string> errors;
        for (const auto& line : logs.sink().lines())
            if (line.level >= LogLevel::warning)
                errors.push_back(line.message);
        EXPECT_EQ(errors, std::vector<std::string>{c.cause});
    }
}

TEST_F(HelperClientTest, AHelperThatNeverAnswersTimesOutAndIsAskedAgainOnANewConnection) {
    helper->script(Script::hang());
    EXPECT_FALSE(ask(true));
    // A connection the helper has not answered on is no connection to speak of.
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.isAnswerOverdue());
    scheduler.advance(HelperClient::kAnswerOverdueSeconds - 0.01);
    EXPECT_FALSE(client.isAnswerOverdue());
    scheduler.advance(0.01);
    EXPECT_TRUE(client.isAnswerOverdue());
    EXPECT_EQ(logged("The helper at /run/fake-helper.sock has not answered within 2 s — the sleep "
                     "block may not be in place"),
              1u);
    scheduler.advance(HelperClient::kCallTimeoutSeconds - HelperClient::kAnswerOverdueSeconds -
                      0.01);
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(client.isConnected());

    scheduler.advance(0.01);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(client.lastApplyFailed());
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.isAnswerOverdue());
    EXPECT_EQ(helper->connectionsInvalidated(), 1u);
    EXPECT_EQ(logged("The helper at /run/fake-helper.sock did not answer within 15 s"), 1u);
    // The dropped connection's own invalidation report is about a connection no longer in use.
    EXPECT_EQ(logged("The connection to the helper"), 0u);
    EXPECT_EQ(client.reconnectAttempts(), 1);

    ASSERT_EQ(scheduler.nextDueIn(), 1.0);
    scheduler.advance(1.0);
    EXPECT_EQ(helper->connectionsOpened(), 2u);
    EXPECT_EQ(helper->requests(), (std::vector<bool>{true, true}));
    EXPECT_TRUE(client.isConnected());
    EXPECT_FALSE(client.lastApplyFailed());
}

// Connected means answering: a helper that answered once and then leaves a call waiting past
// kAnswerOverdueSeconds is not connected until it answers again.
TEST_F(HelperClientTest, AHelperThatStopsAnsweringIsNotConnectedUntilItAnswersAgain) {
    ASSERT_TRUE(ask(true));
    EXPECT_TRUE(client.isConnected());
    helper->script(Script::hang());
    EXPECT_FALSE(ask(true));
    EXPECT_TRUE(client.isConnected());  // within its deadline
    scheduler.advance(HelperClient::kAnswerOverdueSeconds);
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(client.isAnswerOverdue());
    EXPECT_FALSE(client.lastApplyFailed());  // nothing failed yet

    ASSERT_TRUE(helper->answerHeld(true));
    scheduler.runDue();
    EXPECT_TRUE(client.isConnected());
    EXPECT_FALSE(client.isAnswerOverdue());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);

    // An answer that reports a failure is still an answer.
    helper->script(Script::answer(false, DomainError("SleepBlocker", 3, "logind is gone")));
    ASSERT_TRUE(ask(true));
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(client.lastApplyFailed());
}

// A fault that lasts is logged with its cause once, at error level; again (at debug) while it
// lasts, and once more only after the helper has confirmed a state in between.
TEST_F(HelperClientTest, AFaultIsLoggedWithItsCauseOnceWhileItLasts) {
    const std::string cause = "Cannot reach the helper at /run/fake-helper.sock: permission denied";
    helper->refuseConnections(true, cause);
    ask(true);
    for (double delay : {1.0, 2.0, 4.0, 8.0})
        scheduler.advance(delay);
    EXPECT_EQ(helper->connectionsOpened(), 5u);
    const auto errors = logs.sink().messages("HelperClient", LogLevel::error);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), cause), 1);
    EXPECT_EQ(logged(cause), 5u);
    EXPECT_EQ(logged("crashed"), 0u);

    helper->refuseConnections(false);
    scheduler.advance(16.0);
    EXPECT_TRUE(client.isConnected());
    helper->loseConnection();
    helper->refuseConnections(true, cause);
    scheduler.runDue();
    scheduler.advance(1.0);
    const auto later = logs.sink().messages("HelperClient", LogLevel::error);
    EXPECT_EQ(std::count(later.begin(), later.end(), cause), 2);
}

TEST_F(HelperClientTest, AReplyAndTheTimeOutRacingEndTheCallOnce) {
    // The time-out first: the late reply changes nothing.
    helper->script(Script::hang());
    ask(true);
    scheduler.advance(HelperClient::kCallTimeoutSeconds);
    ASSERT_EQ(completions, 1);
    ASSERT_TRUE(helper->answerHeld(true));
    scheduler.runDue();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(client.lastApplyFailed());
    EXPECT_EQ(client.reconnectAttempts(), 1);
    EXPECT_EQ(scheduler.nextDueIn(), 1.0);

    // The reply first: the time-out that comes due later changes nothing.
    scheduler.advance(1.0);  // the re-apply succeeds on a new connection
    helper->script(Script::hang());
    ask(true);
    scheduler.advance(HelperClient::kCallTimeoutSeconds - 1);
    ASSERT_TRUE(helper->answerHeld(true));
    scheduler.advance(5);
    EXPECT_EQ(completions, 2);
    EXPECT_FALSE(client.lastApplyFailed());
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(helper->connectionsInvalidated(), 1u);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST_F(HelperClientTest, ACallFailingWithItsConnectionSchedulesOneReapply) {
    struct Case {
        const char* name;
        int overlappingCalls;
    };
    for (const Case& c : {Case{"one call", 1}, Case{"two calls on the lost connection", 2}}) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ManualScheduler scheduler{clock};
        auto helper = std::make_shared<FakeHelperConnector>(scheduler);
        HelperClient client{scheduler, helper};
        ScopedLogCapture logs;
        for (int i = 1; i < c.overlappingCalls; ++i)
            helper->script(Script::hang());
        helper->script(Script::loseConnection());
        int done = 0;
        for (int i = 0; i < c.overlappingCalls; ++i)
            client.setSleepBlocked(true, [&] { ++done; });
        scheduler.runDue();

        EXPECT_EQ(done, c.overlappingCalls);
        EXPECT_TRUE(client.lastApplyFailed());
        EXPECT_FALSE(client.isConnected());
        EXPECT_EQ(testing::logged(
                      logs.sink(),
                      "The connection to the helper at /run/fake-helper.sock was interrupted"),
                  1u);
        // Counted once: the first delay of the back-off, with the next one grown by one step.
        EXPECT_EQ(client.reconnectAttempts(), 1);
        EXPECT_EQ(scheduler.pendingTimers(), 1u);
        EXPECT_EQ(scheduler.nextDueIn(), 1.0);

        scheduler.advance(1.0);
        EXPECT_EQ(helper->connectionsOpened(), 2u);
        EXPECT_EQ(helper->requests().size(), static_cast<std::size_t>(c.overlappingCalls) + 1);
        EXPECT_FALSE(client.lastApplyFailed());
        EXPECT_EQ(scheduler.pendingTimers(), 0u);
    }
}

TEST_F(HelperClientTest, AFailureAfterAConfirmedBlockStartsTheBackOffOver) {
    // Six mismatches in a row: the re-apply now waits the longest delay.
    for (int i = 0; i < 6; ++i)
        helper->script(Script::answer(false));
    ask(true);
    for (double delay : {1.0, 2.0, 4.0, 8.0, 16.0})
        scheduler.advance(delay);
    ASSERT_EQ(scheduler.nextDueIn(), 30.0);

    // The coordinator asks again meanwhile and the helper confirms: the back-off is reset.
    scheduler.advance(10);
    ASSERT_TRUE(ask(true));
    EXPECT_EQ(client.reconnectAttempts(), 0);

    // The next failure waits the first delay, not what is left of the old one.
    helper->script(Script::answer(false));
    ASSERT_TRUE(ask(true));
    EXPECT_EQ(scheduler.nextDueIn(), 1.0);
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
    const std::size_t asked = helper->requests().size();
    scheduler.advance(1.0);
    EXPECT_EQ(helper->requests().size(), asked + 1);
    EXPECT_FALSE(client.lastApplyFailed());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST_F(HelperClientTest, AFailureOnAnotherConnectionWhileAReapplyWaitsGrowsTheBackOff) {
    // The first connection is lost with its call: one failure, one re-apply after 1 s.
    helper->script(Script::loseConnection());
    ask(true);
    ASSERT_EQ(scheduler.nextDueIn(), 1.0);
    ASSERT_EQ(client.reconnectAttempts(), 1);

    // Before it runs, a call of the coordinator fails on the next connection: a failure of its
    // own, so the waiting re-apply is replaced by one a step later.
    helper->script(Script::answer(false));
    ask(true);
    EXPECT_EQ(helper->connectionsOpened(), 2u);
    EXPECT_EQ(client.reconnectAttempts(), 2);
    EXPECT_EQ(scheduler.pendingTimers(), 1u);
    EXPECT_EQ(scheduler.nextDueIn(), 2.0);
}

TEST_F(HelperClientTest, ARefusedConnectionIsTriedAgainWithTheBackOff) {
    helper->refuseConnections(true);
    ASSERT_TRUE(ask(true));
    EXPECT_TRUE(client.lastApplyFailed());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(
        logged("The connection to the helper at /run/fake-helper.sock was lost (the helper ended "
               "or was restarted)"),
        1u);
    EXPECT_EQ(scheduler.nextDueIn(), 1.0);

    scheduler.advance(1.0);
    EXPECT_EQ(helper->connectionsOpened(), 2u);
    EXPECT_EQ(scheduler.nextDueIn(), 2.0);

    helper->refuseConnections(false);
    scheduler.advance(2.0);
    EXPECT_TRUE(client.isConnected());
    EXPECT_FALSE(client.lastApplyFailed());
    EXPECT_TRUE(helper->isBlocked());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST_F(HelperClientTest, ALostConnectionIsReplacedAndTheBlockAskedForAgainOnlyWhileWanted) {
    ASSERT_TRUE(ask(true));
    helper->loseConnection();
    scheduler.runDue();
    EXPECT_EQ(logged("The connection to the helper at /run/fake-helper.sock was interrupted"), 1u);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(helper->connectionsInvalidated(), 1u);
    ASSERT_EQ(scheduler.nextDueIn(), 1.0);
    scheduler.advance(1.0);
    EXPECT_EQ(helper->requests(), (std::vector<bool>{true, true}));
    EXPECT_TRUE(client.isConnected());

    // Not blocking: nothing is asked again.
    ASSERT_TRUE(ask(false));
    helper->loseConnection();
    scheduler.runDue();
    EXPECT_FALSE(client.isConnected());
    scheduler.advance(60);
    EXPECT_EQ(helper->requests(), (std::vector<bool>{true, true, false}));
}

// A helper restarted while nothing is blocked (an update, a crash): the status must not call it
// disconnected until the next change while it answers. The client connects again with the
// back-off, asks only for the helper's version, and counts it connected once it answers.
TEST_F(HelperClientTest, AHelperBackAfterALossWhileNothingIsBlockedIsConnectedOnceItAnswers) {
    ASSERT_TRUE(ask(false));
    ASSERT_TRUE(client.isConnected());
    helper->refuseConnections(true);  // the old helper is gone, the new one not yet listening
    helper->loseConnection();
    scheduler.runDue();
    EXPECT_FALSE(client.isConnected());
    ASSERT_EQ(scheduler.nextDueIn(), 1.0);
    scheduler.advance(1.0);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(helper->connectionsOpened(), 2u);

    helper->refuseConnections(false);
    ASSERT_EQ(scheduler.nextDueIn(), 2.0);
    scheduler.advance(2.0);
    EXPECT_TRUE(client.isConnected());
    EXPECT_FALSE(client.lastApplyFailed());
    EXPECT_EQ(helper->requests(), std::vector<bool>{false});
    EXPECT_EQ(helper->versionRequests(), 1u);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);

    // The back-off starts over: the next restart is looked at after 1 s again.
    helper->loseConnection();
    scheduler.runDue();
    EXPECT_EQ(scheduler.nextDueIn(), 1.0);
}

TEST_F(HelperClientTest, LiftingTheBlockIsNeverRepeatedByTheClient) {
    // A re-apply pending when the block is no longer wanted sends nothing.
    helper->script(Script::answer(false));
    ask(true);
    ASSERT_EQ(scheduler.nextDueIn(), 1.0);
    ASSERT_TRUE(ask(false));
    scheduler.advance(60);
    EXPECT_EQ(helper->requests(), (std::vector<bool>{true, false}));

    // A failed unblock schedules nothing.
    helper->script(Script::answer(true, DomainError("SleepBlocker", 3, "logind is gone")));
    ASSERT_TRUE(ask(false));
    EXPECT_TRUE(client.lastApplyFailed());
    EXPECT_EQ(
        logged("The helper at /run/fake-helper.sock could not lift the sleep block: logind is "
               "gone"),
        1u);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

// At exit while the block is wanted it is handed over, and nothing more is asked of the helper
// afterwards: not a re-apply that waited, not a resend, not a lift (whose done still runs), so
// the helper's short grace is what ends the block unless the next daemon takes it up.
TEST_F(HelperClientTest, AfterTheHandOverNothingMoreIsAskedOfTheHelper) {
    helper->script(Script::answer(false));  // a failed block: a re-apply waits
    ask(true);
    ASSERT_TRUE(client.isReapplyPending());
    bool done = false;
    client.handOverSleepBlock(2.0, [&] { done = true; });
    scheduler.runDue();
    EXPECT_TRUE(done);
    EXPECT_EQ(helper->handOvers(), 1u);
    EXPECT_FALSE(client.isReapplyPending());
    EXPECT_EQ(scheduler.pendingTimers(), 0u);

    EXPECT_TRUE(ask(false));
    EXPECT_TRUE(ask(true));
    helper->loseConnection();
    scheduler.advance(60);
    EXPECT_EQ(helper->requests(), std::vector<bool>{true});
    EXPECT_EQ(helper->handOvers(), 1u);
}

TEST_F(HelperClientTest, TheBoundedWaitEndsAtItsDeadlineOrWithTheAnswer) {
    helper->script(Script::hang());
    int done = 0;
    client.setSleepBlocked(false, 2.0, [&] { ++done; });
    scheduler.advance(1.99);
    EXPECT_EQ(done, 0);
    scheduler.advance(0.01);
    EXPECT_EQ(done, 1);
    scheduler.advance(HelperClient::kCallTimeoutSeconds);  // the call's own time-out
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(client.lastApplyFailed());

    client.setSleepBlocked(false, 2.0, [&] { ++done; });
    scheduler.runDue();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST_F(HelperClientTest, TheVersionCheckLogsAMismatch) {
    client.checkHelperVersion();
    scheduler.runDue();
    EXPECT_EQ(logged("Helper version 1.11.0"), 1u);

    helper->setVersion("1.10.0");
    client.checkHelperVersion();
    scheduler.runDue();
    EXPECT_EQ(logged("Helper version 1.10.0 ≠ daemon 1.11.0 — an old helper may still be resident"),
              1u);
    EXPECT_EQ(helper->versionRequests(), 2u);
    EXPECT_EQ(helper->connectionsOpened(), 1u);
    EXPECT_TRUE(helper->requests().empty());
}

// The main loop as it runs: a timer that falls due waits its turn behind what was posted before
// it, and nothing runs until the test says so.
class QueuedScheduler final : public Scheduler {
  public:
    explicit QueuedScheduler(ManualClock& clock) : timers_(clock) {}

    TimerId after(double seconds, Task task) override {
        auto id = std::make_shared<TimerId>(0);
        *id = timers_.after(seconds, [this, id, task = std::move(task)] {
            queue_.push_back({*id, task});
        });
        return *id;
    }
    TimerId every(double, Task) override {
        ADD_FAILURE() << "not needed here";
        return 0;
    }
    // A timer that fell due but has not run yet does not run either.
    void cancel(TimerId id) override {
        timers_.cancel(id);
        std::erase_if(queue_, [id](const auto& queued) { return queued.first == id; });
    }
    void post(Task task) override { queue_.push_back({0, std::move(task)}); }
    double monotonicNow() const override { return timers_.monotonicNow(); }

    void advance(double seconds) { timers_.advance(seconds); }
    bool runOne() {
        if (queue_.empty())
            return false;
        Task task = std::move(queue_.front().second);
        queue_.pop_front();
        task();
        return true;
    }
    void runAll() {
        while (runOne()) {
        }
    }

  private:
    ManualScheduler timers_;
    std::deque<std::pair<TimerId, Task>> queue_;
};

// The answer arrives just as the call's overdue timer falls due, and the main loop takes the
// answer first, then the timer, then the outcome the answer left for it: the helper answered,
// so it is connected and nothing is overdue.
TEST(HelperClientOrderTest, AnAnswerThatComesAsItsCallFallsOverdueKeepsTheHelperConnected) {
    ScopedLogCapture logs;
    ManualClock clock;
    QueuedScheduler scheduler{clock};
    auto helper = std::make_shared<FakeHelperConnector>(scheduler);
    HelperClient client{scheduler, helper};
    client.setSleepBlocked(true);
    scheduler.runAll();
    ASSERT_TRUE(client.isConnected());

    helper->script(Script::hang());
    client.setSleepBlocked(true);
    scheduler.runAll();
    scheduler.advance(HelperClient::kAnswerOverdueSeconds - 0.001);
    ASSERT_TRUE(helper->answerHeld(true));
    scheduler.advance(0.001);
    scheduler.runAll();

    EXPECT_TRUE(client.isConnected());
    EXPECT_FALSE(client.isAnswerOverdue());
    EXPECT_EQ(logged(logs.sink(), "has not answered"), 0u);
}

}  // namespace
}  // namespace velantrix::testing
