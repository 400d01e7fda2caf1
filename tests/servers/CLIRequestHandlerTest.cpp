/*
 * Tests CLIRequestHandler against a FakeDaemonOperations coordinator and a ManualClock fixed at
 * 700000000. Each test builds a CLIRequest, passes it to handle(), compares the CLIResponse
 * delivered to the callback with an expected one, then checks what the fake recorded. The
 * fixture's handle helper collects the answer only if it arrives before handle returns;
 * holdAnswers lets a test keep the coordinator unfinished. coordinatorCalls adds up every recorded
 * call kind, so refusal tests can show that nothing reached the coordinator.
 */
#include "VelantrixDaemon/servers/CLIRequestHandler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "platform/testing/ManualClock.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "tests/support/FakeDaemonOperations.hpp"

namespace velantrix {
namespace {

using testing::FakeDaemonOperations;
using testing::ManualClock;

class CLIRequestHandlerTest : public ::testing::Test {
  protected:
    // The handler's answer, or absent while the coordinator has not finished.
    std::optional<CLIResponse> handle(const CLIRequest& request) {
        // Filled only if the handler answers before returning, which is the case while the fake
        // answers at once.
        std::optional<CLIResponse> answer;
        int answers = 0;
        handler.handle(request, [&](CLIResponse response) {
            ++answers;
            answer = std::move(response);
        });
        // A handler that answered twice fails here.
        EXPECT_LE(answers, 1);
        return answer;
    }
    CLIResponse answerOf(const CLIRequest& request) {
        auto answer = handle(request);
        EXPECT_TRUE(answer.has_value());
        // value_or gives an empty response, so a missing answer fails the comparison instead of
        // throwing bad_optional_access.
        return answer.value_or(CLIResponse{});
    }
    // Makes the coordinator hold `n` assertions (other than the tests' own key).
    void holdAssertions(int n) {
        // Keys "other:0" to "other:n-1" never equal acquireRequest's key, so a new acquire adds
        // one to the count.
        std::set<std::string> keys;
        for (int i = 0; i < n; ++i)
            keys.insert("other:" + std::to_string(i));
        daemon.setHeldKeys(std::move(keys));
    }
    int coordinatorCalls() const {
        // Ping is left out because the handler answers it without the coordinator.
        return static_cast<int>(daemon.acquired().size() + daemon.holds().size() +
                                daemon.releasedKeys().size()) +
               daemon.releaseAllCount() + daemon.statusRequests();
    }
    static CLIRequest acquireRequest() {
        CLIRequest request;
        request.op = CLIRequest::Op::acquire;
        request.key = "claude-code:s1";
        request.tool = "claude-code";
        return request;
    }
    static CLIResponse response(bool ok) {
        CLIResponse r;
        r.ok = ok;
        return r;
    }
    static CLIResponse failure(const std::string& message) {
        CLIResponse r;
        r.error = message;
        return r;
    }

    // Expiry times are this value plus the TTL, for example 700000000 + 3600 = 700003600.
    ManualClock clock{700000000};
    FakeDaemonOperations daemon;
    CLIRequestHandler handler{daemon, clock};
};

TEST_F(CLIRequestHandlerTest, AnAcquireBuildsAHookAssertionFromTheRequest) {
    CLIRequest request = acquireRequest();
    // Leading spaces are trimmed only for the emptiness check; the assertion stores the key with
    // them.
    request.key = "  claude-code:s1";  // checked trimmed, stored as sent
    // 1030 bytes of reason are cut to 1024 in the stored assertion.
    request.reason = std::string(1030, 'r');
    request.pid = 4242;
    request.processName = "claude";
    request.ttlSeconds = 3600;
    request.display = true;
    holdAssertions(2);  // and the new one makes 3

    CLIResponse expected = response(true);
    expected.blocking = true;
    expected.assertionCount = 3;
    expected.displayApplied = true;
    EXPECT_EQ(answerOf(request), expected);

    ASSERT_EQ(daemon.acquired().size(), 1u);
    const Assertion expectedAssertion =
        Assertion::make("  claude-code:s1", "claude-code", std::string(1024, 'r'), 4242, "claude",
                        700000000, 3600, AssertionOrigin::hook, true);
    EXPECT_EQ(daemon.acquired()[0], expectedAssertion);
}

TEST_F(CLIRequestHandlerTest, AnAcquireDefaultsPidProcessNameExpiryAndDisplay) {
    CLIResponse expected = response(true);
    expected.blocking = true;
    expected.assertionCount = 1;
    expected.displayApplied = false;
    EXPECT_EQ(answerOf(acquireRequest()), expected);
    const auto acquired = daemon.acquired();
    ASSERT_EQ(acquired.size(), 1u);
    // Defaults: pid -1, the tool as the process name, no expiry and no display.
    EXPECT_EQ(acquired[0].pid, -1);
    EXPECT_EQ(acquired[0].processName, "claude-code");
    EXPECT_EQ(acquired[0].expiresAt, std::nullopt);
    EXPECT_FALSE(acquired[0].holdsDisplay);
    EXPECT_EQ(acquired[0].origin, AssertionOrigin::hook);
}

// Non-positive, infinite and NaN times give no expiry. 90000 is clamped to 86400, so expiresAt is
// 700086400; 3600 is kept, giving 700003600.
TEST_F(CLIRequestHandlerTest, AnAcquiresTimeToLiveIsClampedOrDropped) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double ttl;
        std::optional<double> expiresIn;
    } cases[] = {{0, std::nullopt},   {-5, std::nullopt}, {inf, std::nullopt},
                 {nan, std::nullopt}, {90000, 86400},     {3600, 3600}};
    for (const auto& c : cases) {
        CLIRequest request = acquireRequest();
        request.ttlSeconds = c.ttl;
        handle(request);
        ASSERT_FALSE(daemon.acquired().empty()) << c.ttl;
        const auto expires = daemon.acquired().back().expiresAt;
        if (c.expiresIn)
            EXPECT_EQ(expires, 700000000 + *c.expiresIn) << c.ttl;
        else
            EXPECT_EQ(expires, std::nullopt) << c.ttl;
    }
}

TEST_F(CLIRequestHandlerTest, RefusedAcquiresCarryOnlyTheErrorAndNeverReachTheCoordinator) {
    CLIRequest noTool = acquireRequest();
    noTool.tool.reset();
    CLIRequest noKey = acquireRequest();
    noKey.key.reset();
    CLIRequest blankKey = acquireRequest();
    blankKey.key = "   ";
    CLIRequest reserved = acquireRequest();
    reserved.key = "hold:12345678";

    // A missing tool and a missing key share one message; a key that is blank after trimming and a
    // "hold:" key each get their own.
    EXPECT_EQ(answerOf(noTool), failure("acquire requires key and tool"));
    EXPECT_EQ(answerOf(noKey), failure("acquire requires key and tool"));
    EXPECT_EQ(answerOf(blankKey), failure("acquire requires a non-empty key"));
    EXPECT_EQ(answerOf(reserved), failure("the 'hold:' key namespace is reserved"));
    EXPECT_EQ(coordinatorCalls(), 0);
}

TEST_F(CLIRequestHandlerTest, HostileTextsAreRefusedOrCutToTheirByteBounds) {
    // One letter with half a million combining marks: one character, 1 MB.
    std::string oneMegabyteCharacter = "e";
    // Each mark is two bytes, so the string is 1,000,001 bytes yet one character: the limits count
    // bytes.
    for (int i = 0; i < 500'000; ++i)
        oneMegabyteCharacter += "\xCC\x81";
    struct Case {
        const char* what;
        void (*change)(CLIRequest&, const std::string&);
        std::string error;
    };
    // Key, tool and process name over their byte bounds are refused outright.
    const Case refused[] = {
        {"a 1 MB key", [](CLIRequest& r, const std::string& big) { r.key = "codex:" + big; },
         "key exceeds 1024 bytes"},
        {"a 1 MB tool", [](CLIRequest& r, const std::string& big) { r.tool = big; },
         "tool exceeds 256 bytes"},
        {"a 1 MiB process name",
         [](CLIRequest& r, const std::string&) { r.processName = std::string(1 << 20, 'p'); },
         "processName exceeds 256 bytes"},
    };
    for (const auto& c : refused) {
        CLIRequest request = acquireRequest();
        c.change(request, oneMegabyteCharacter);
        EXPECT_EQ(answerOf(request), failure(c.error)) << c.what;
    }
    EXPECT_EQ(coordinatorCalls(), 0);

    // An overlong reason is cut, not refused. starts_with shows the cut keeps a leading part of
    // the text.
    CLIRequest longReason = acquireRequest();
    longReason.reason = oneMegabyteCharacter;
    EXPECT_TRUE(answerOf(longReason).ok);
    ASSERT_EQ(daemon.acquired().size(), 1u);
    const auto stored = daemon.acquired()[0].reason;
    ASSERT_TRUE(stored);
    EXPECT_LE(stored->size(), CLIRequestValidator::maxReasonBytes);
    EXPECT_TRUE(oneMegabyteCharacter.starts_with(*stored));
}

// Each result maps to ok, blocking and message. Paused is ok with a warning, over capacity is not
// ok but still blocking, and a latched cutout carries the result's own text.
TEST_F(CLIRequestHandlerTest, EachAcquireResultHasItsAnswer) {
    // The fake holds the acquired key whatever it answers: 1 other and the test's own.
    holdAssertions(1);
    CLIResponse accepted = response(true);
    accepted.blocking = true;
    accepted.assertionCount = 2;
    accepted.displayApplied = false;
    CLIResponse paused = response(true);
    paused.blocking = false;
    paused.assertionCount = 2;
    paused.warning = "Velantrix is paused — acquire ignored";
    CLIResponse over = response(false);
    over.blocking = true;
    over.assertionCount = 2;
    over.error = "too many active assertions";
    CLIResponse latched = response(false);
    latched.blocking = false;
    latched.assertionCount = 2;
    latched.error = "Battery low";

    const struct {
        AcquireResult result;
        CLIResponse expected;
    } cases[] = {{AcquireResult::accepted(), accepted},
                 {AcquireResult::paused(), paused},
                 {AcquireResult::overCapacity(), over},
                 {AcquireResult::cutoutLatched("Battery low"), latched}};
    for (const auto& c : cases) {
        daemon.setAcquireResult(c.result);
        EXPECT_EQ(answerOf(acquireRequest()), c.expected) << static_cast<int>(c.result.kind);
    }
}

// With answers held, no response exists until answerHeld. The held count was changed to 4 in
// between, which shows the count is read after the coordinator finished.
TEST_F(CLIRequestHandlerTest, TheAnswerWaitsForTheCoordinatorToFinish) {
    daemon.holdAnswers(true);
    std::optional<CLIResponse> answer;
    handler.handle(acquireRequest(), [&](CLIResponse r) { answer = std::move(r); });
    EXPECT_FALSE(answer.has_value());
    holdAssertions(4);
    daemon.answerHeld();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->assertionCount, 4);  // counted after the coordinator finished
}

// The first release finds the key and leaves "codex:a", so the count is 1. The second finds
// nothing and is still ok, but with a warning.
TEST_F(CLIRequestHandlerTest, AReleaseAnswersTheCountAndWarnsWhenNothingHadTheKey) {
    CLIRequest request;
    request.op = CLIRequest::Op::release;
    EXPECT_EQ(answerOf(request), failure("release requires key"));

    request.key = "hold:0a1b2c3d";  // reserved prefixes may be released
    daemon.setHeldKeys({"hold:0a1b2c3d", "codex:a"});
    CLIResponse found = response(true);
    found.blocking = true;
    found.assertionCount = 1;
    EXPECT_EQ(answerOf(request), found);

    CLIResponse missing = found;
    missing.warning = "no assertion for key 'hold:0a1b2c3d' — released nothing";
    EXPECT_EQ(answerOf(request), missing);
    EXPECT_EQ(daemon.releasedKeys(), (std::vector<std::string>{"hold:0a1b2c3d", "hold:0a1b2c3d"}));
}

// The count comes from the snapshot's assertion list, and the statusJSON is its encoding. A ping
// adds no status request, which is why the total stays 1.
TEST_F(CLIRequestHandlerTest, AStatusCarriesTheSnapshotAndAPingOnlyOk) {
    DaemonStatus snapshot;
    snapshot.isBlocking = true;
    snapshot.assertions.push_back(Assertion::make("codex:a", "codex", std::nullopt, 7, "codex", 1,
                                                  std::nullopt, AssertionOrigin::hook, false));
    daemon.setStatus(snapshot);
    CLIRequest status;
    status.op = CLIRequest::Op::status;
    CLIResponse expected = response(true);
    expected.blocking = true;
    expected.assertionCount = 1;
    expected.statusJSON = snapshot.encode();
    EXPECT_EQ(answerOf(status), expected);

    CLIRequest ping;
    ping.op = CLIRequest::Op::ping;
    EXPECT_EQ(answerOf(ping), response(true));
    EXPECT_EQ(daemon.statusRequests(), 1);
}

// The handler passes reason, TTL, pid, tool and display unchanged; the 1e9 TTL reaches the
// coordinator as is. Disabled and paused results get CLI texts that differ from the app service's.
TEST_F(CLIRequestHandlerTest, AHoldPassesTheRequestAsSentAndAnswersByItsResult) {
    CLIRequest request;
    request.op = CLIRequest::Op::hold;
    request.key = "ignored";
    request.reason = "migration";
    request.ttlSeconds = 1e9;  // the coordinator clamps
    request.pid = 99;
    request.tool = "mcp";
    request.display = true;

    CLIResponse placed = response(true);
    placed.holdKey = "hold:0a1b2c3d";
    placed.appliedTTLSeconds = 3600;
    placed.blocking = true;
    placed.assertionCount = 1;
    placed.displayApplied = true;
    const struct {
        HoldResult result;
        CLIResponse expected;
    } cases[] = {
        {HoldResult::placed("hold:0a1b2c3d", 3600, 1), placed},
        {HoldResult::rejected("bad duration"), failure("bad duration")},
        {HoldResult::disabled(), failure("Agent holds are turned off in Velantrix settings.")},
        {HoldResult::paused(), failure("Velantrix is paused — resume it to place a hold.")}};
    for (const auto& c : cases) {
        daemon.setHoldResult(c.result);
        EXPECT_EQ(answerOf(request), c.expected) << static_cast<int>(c.result.kind);
    }
    const auto holds = daemon.holds();
    ASSERT_EQ(holds.size(), 4u);
    const auto& call = holds[0];
    EXPECT_EQ(call.reason, "migration");
    EXPECT_EQ(call.ttlSeconds, 1e9);
    EXPECT_EQ(call.pid, 99);
    EXPECT_EQ(call.tool, "mcp");
    EXPECT_TRUE(call.display);
}

// releasedCount is what was held before the call (4 here); afterwards the count is 0. A second
// call releases nothing and warns.
TEST_F(CLIRequestHandlerTest, AReleaseAllReportsTheCountHeldBefore) {
    CLIRequest request;
    request.op = CLIRequest::Op::releaseAll;
    holdAssertions(4);
    CLIResponse four = response(true);
    four.releasedCount = 4;
    four.blocking = false;
    four.assertionCount = 0;
    EXPECT_EQ(answerOf(request), four);

    CLIResponse none = four;
    none.releasedCount = 0;
    none.warning = "nothing was held — released nothing";
    EXPECT_EQ(answerOf(request), none);
    EXPECT_EQ(daemon.releaseAllCount(), 2);
}

}  // namespace
}  // namespace velantrix
