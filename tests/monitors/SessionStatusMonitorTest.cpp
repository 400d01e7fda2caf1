#include "VelantrixDaemon/monitors/SessionStatusMonitor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::ManualClock;
using testing::ManualScheduler;
using E = SessionWaitEvaluator;

std::string statusFile(const std::string& session, std::int32_t pid, const std::string& status) {
    return R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + session + R"(","status":")" +
           status + R"(","waitingFor":"permission"})";
}

Assertion hookAssertion(const std::string& session, std::int32_t pid) {
    return Assertion::make("claude-code:" + session, "claude-code", std::nullopt, pid, "claude",
                           791574000.0, std::nullopt, AssertionOrigin::hook, false);
}

// Runs each job at once, on the caller's thread.
class InlineWork final : public BackgroundWork {
  public:
    void run(Job job) override { job(); }
};

struct SessionStatusMonitorTest : ::testing::Test {
    // 2026-01-31 17:53:55 UTC: the first tick, 10 s later, parks until 18:04:05 with 600 s grace.
    ManualClock clock{791574835.0};
    ManualScheduler scheduler{clock};
    testing::TempDir home;
    std::string sessions = home.str() + "/.claude/sessions";
    std::set<std::int32_t> alive{4242, 4343};
    InlineWork work;
    SessionStatusMonitor monitor{scheduler, clock, sessions, work,
                                 [this](std::int32_t pid) { return alive.count(pid) != 0; }};
    testing::ScopedLogCapture logs;

    std::vector<Assertion> registry;
    int sourceCalls = 0;
    std::vector<SessionStatusMonitor::Actions> batches;
    std::function<void()> pendingDone;
    bool holdActions = false;

    void SetUp() override { wire(monitor); }
    void wire(SessionStatusMonitor& m) {
        m.assertionSource = [this](auto completion) {
            ++sourceCalls;
            completion(registry);
        };
        m.onActions = [this](SessionStatusMonitor::Actions actions, std::function<void()> done) {
            batches.push_back(std::move(actions));
            if (holdActions)
                pendingDone = std::move(done);
            else
                done();
        };
    }

    void writeStatus(const std::string& name, const std::string& content) {
        home.write(".claude/sessions/" + name, content);
    }

    std::vector<std::string> messages() { return logs.sink().messages("SessionStatus"); }

    // Session s-1 (pid 4242) holds an assertion and waits for permission; blocking starts and
    // the first tick runs.
    void firstTickWithAWaitingSession(AgentWaitingPolicy policy) {
        monitor.setPolicy(policy);
        registry = {hookAssertion("s-1", 4242)};
        writeStatus("4242.json", statusFile("s-1", 4242, "waiting"));
        monitor.start();
        monitor.setIsBlocking(true);
        scheduler.advance(10);
    }
};

TEST_F(SessionStatusMonitorTest,
       TicksEveryTenSecondsOnlyWhileBlockingTheFirstTenSecondsAfterStart) {
    monitor.start();
    EXPECT_FALSE(monitor.isTicking());
    monitor.setIsBlocking(true);
    EXPECT_TRUE(monitor.isTicking());
    scheduler.advance(5);
    monitor.setIsBlocking(true);  // unchanged: the timer keeps its pace
    scheduler.advance(4.9);
    EXPECT_EQ(sourceCalls, 0);
    scheduler.advance(0.1);
    EXPECT_EQ(sourceCalls, 1);
    scheduler.advance(20);
    EXPECT_EQ(sourceCalls, 3);

    monitor.setIsBlocking(false);
    EXPECT_FALSE(monitor.isTicking());
    scheduler.advance(60);
    EXPECT_EQ(sourceCalls, 3);
}

TEST_F(SessionStatusMonitorTest, AParkedSessionKeepsTheTimerGoingUntilItResumesAndIsReacquired) {
    firstTickWithAWaitingSession(AgentWaitingPolicy::grace);

    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0],
              (SessionStatusMonitor::Actions{E::SetWaitingFor{"claude-code:s-1", "permission"},
                                             E::Park{"claude-code:s-1", 791575445.0}}));
    EXPECT_EQ(messages(), std::vector<std::string>{"session waiting — grace TTL until 2026-01-31 "
                                                   "18:04:05 +0000 on 'claude-code:s-1'"});

    // The grace ran out and the hold was released: nothing blocks, but the session is parked.
    registry.clear();
    monitor.setIsBlocking(false);
    EXPECT_TRUE(monitor.isTicking());
    scheduler.advance(30);
    EXPECT_EQ(batches.size(), 1u) << "still waiting: nothing to do";
    EXPECT_TRUE(monitor.isTicking());

    writeStatus("4242.json", statusFile("s-1", 4242, "busy"));
    scheduler.advance(10);
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[1].size(), 1u);
    const auto* reacquire = std::get_if<E::Reacquire>(&batches[1][0]);
    ASSERT_NE(reacquire, nullptr);
    EXPECT_EQ(reacquire->assertion.key, "claude-code:s-1");
    EXPECT_EQ(messages().back(),
              "session resumed after its hold was released — re-acquiring 'claude-code:s-1'");
    EXPECT_FALSE(monitor.isTicking()) << "nothing parked and not blocking";
    scheduler.advance(60);
    EXPECT_EQ(batches.size(), 2u);
}

TEST_F(SessionStatusMonitorTest, UnderTheSleepPolicyTheTimerStopsOnlyOnceTheLastActionsAreApplied) {
    firstTickWithAWaitingSession(AgentWaitingPolicy::sleep);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].back(),
              SessionStatusMonitor::Actions::value_type{E::Release{"claude-code:s-1"}});
    EXPECT_EQ(messages().back(), "session waiting — releasing 'claude-code:s-1' (policy: sleep)");

    // Released: nothing blocks, the parked session keeps the timer going until it resumes.
    registry.clear();
    monitor.setIsBlocking(false);
    EXPECT_TRUE(monitor.isTicking());
    writeStatus("4242.json", statusFile("s-1", 4242, "busy"));
    holdActions = true;
    scheduler.advance(10);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_TRUE(monitor.isTicking()) << "the re-acquire is still being applied";
    pendingDone();
    EXPECT_FALSE(monitor.isTicking());
}

TEST_F(SessionStatusMonitorTest, MarksAloneAreHandedOnWithoutALogLineAndNoActionsCallNothing) {
    firstTickWithAWaitingSession(AgentWaitingPolicy::keepAwake);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0],
              (SessionStatusMonitor::Actions{E::SetWaitingFor{"claude-code:s-1", "permission"}}));
    EXPECT_TRUE(messages().empty());

    scheduler.advance(10);  // the same state again: no actions, no call
    EXPECT_EQ(batches.size(), 1u);
    EXPECT_EQ(sourceCalls, 2);
}

TEST_F(SessionStatusMonitorTest, WithoutAnAssertionSourceATickDoesNothing) {
    monitor.assertionSource = nullptr;
    writeStatus("4242.json", statusFile("s-1", 4242, "waiting"));
    monitor.setIsBlocking(true);
    scheduler.advance(30);
    EXPECT_TRUE(batches.empty());
    EXPECT_TRUE(monitor.isTicking());
}

TEST_F(SessionStatusMonitorTest, ReadsOnlyWellFormedSessionFilesInNameOrder) {
    EXPECT_TRUE(monitor.readStatuses().empty()) << "no sessions folder";

    writeStatus("4343.json", statusFile("s-2", 4343, "busy"));
    writeStatus("4242.json", statusFile("s-1", 4242, "waiting"));
    for (const char* name : {"abc.json", "12.txt", ".json", "4242.json.tmp"})
        writeStatus(name, statusFile("other", 4242, "busy"));
    writeStatus("1.json", "not json");
    writeStatus("2.json", std::string(100, '[') + std::string(100, ']'));
    writeStatus("3.json", R"({"pid":4242,"sessionId":"s","status":"asleep"})");
    std::filesystem::create_directories(sessions + "/5.json");
    ASSERT_EQ(::mkfifo((sessions + "/6.json").c_str(), 0600), 0);  // must not block the read

    const auto statuses = monitor.readStatuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].sessionID, "s-1");
    EXPECT_EQ(statuses[1].sessionID, "s-2");
}

TEST_F(SessionStatusMonitorTest, TheFilesAreReadAwayFromTheMainLoopOneReadAtATime) {
    testing::ManualBackgroundWork background;
    SessionStatusMonitor away{scheduler, clock, sessions, background,
                              [this](std::int32_t pid) { return alive.count(pid) != 0; }};
    wire(away);
    registry = {hookAssertion("s-1", 4242)};
    writeStatus("4242.json", statusFile("s-1", 4242, "waiting"));
    away.setIsBlocking(true);

    // The tick hands the read to the background work and returns: nothing is read or
    // evaluated on the main loop.
    scheduler.advance(10);
    EXPECT_EQ(background.pending(), 1u);
    EXPECT_EQ(sourceCalls, 0);
    // A read that takes longer than a tick: the next tick starts no second one.
    scheduler.advance(10);
    EXPECT_EQ(background.pending(), 1u);

    EXPECT_EQ(background.runAll(), 1u);
    scheduler.runDue();
    EXPECT_EQ(sourceCalls, 1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(std::get<E::SetWaitingFor>(batches[0][0]).key, "claude-code:s-1");
    scheduler.advance(10);
    EXPECT_EQ(background.pending(), 1u) << "the next tick reads again";
    background.runAll();
}

TEST_F(SessionStatusMonitorTest, AFileLargerThanAStatusCanBeIsNotRead) {
    // A well-formed status padded with blanks to the bound, and one byte past it.
    const std::string status = statusFile("s-1", 4242, "busy");
    const std::size_t bound = SessionStatusMonitor::maxStatusFileBytes;
    writeStatus("4242.json", status + std::string(bound - status.size(), ' '));
    writeStatus("4343.json",
                statusFile("s-2", 4343, "busy") + std::string(bound + 1 - status.size(), ' '));
    const auto statuses = monitor.readStatuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].sessionID, "s-1");
    EXPECT_TRUE(messages().empty()) << "skipped without a word, as an unreadable file is";
}

// However many files lie in the folder (10,000 with a 64 KiB session id each took the daemon to
// 645 MB for every read), one read keeps no more than the newest few, and of each status no more
// than an assertion could use.
TEST_F(SessionStatusMonitorTest, AReadKeepsTheNewestFilesAndNoLongerTextsThanItCanUse) {
    namespace fs = std::filesystem;
    const std::size_t bound = SessionStatusMonitor::maxSessionFiles;
    // bound + 2 files of older sessions, s-0 the oldest; with the three new files below, the five
    // oldest are beyond the bound and not read.
    const auto now = fs::file_time_type::clock::now();
    for (std::size_t i = 0; i < bound + 2; ++i) {
        const std::string name = std::to_string(100000 + i) + ".json";
        writeStatus(name, statusFile("s-" + std::to_string(i), 4242, "busy"));
        fs::last_write_time(sessions + "/" + name,
                            now - std::chrono::seconds(3600 + bound + 2 - i));
    }
    // A session id no key can hold, one as long as a key, and a waitingFor longer than a label.
    const std::string longest(CLIRequestValidator::maxKeyBytes, 'k');
    writeStatus("1.json", R"({"pid":4242,"sessionId":")" + longest + R"(","status":"busy"})");
    writeStatus("2.json", R"({"pid":4242,"sessionId":")" + longest + "k" + R"(","status":"busy"})");
    writeStatus("3.json", R"({"pid":4242,"sessionId":"w","status":"waiting","waitingFor":")" +
                              std::string(60000, 'x') + R"("})");

    const auto statuses = monitor.readStatuses();
    EXPECT_EQ(statuses.size(), bound - 1);
    std::map<std::string, ClaudeSessionStatus> bySession;
    for (const auto& status : statuses)
        bySession.emplace(status.sessionID, status);
    EXPECT_TRUE(bySession.contains(longest)) << "a session id as long as a key is kept";
    EXPECT_FALSE(bySession.contains(longest + "k"));
    ASSERT_TRUE(bySession.contains("w"));
    EXPECT_EQ(bySession.at("w").waitingFor,
              std::string(SessionStatusMonitor::maxWaitingForBytes, 'x'));
    for (std::size_t i = 0; i < bound + 2; ++i)
        EXPECT_EQ(bySession.contains("s-" + std::to_string(i)), i >= 5) << i;
    EXPECT_TRUE(messages().empty()) << "nothing here is malformed";
}

TEST_F(SessionStatusMonitorTest, AMalformedFileIsLoggedOnceWhileItStaysMalformed) {
    const std::string said = "session file 4242.json is not a session status — skipped";
    writeStatus("4242.json", R"({"pid":4242,"sessionId":"s-1","stat)");  // caught mid-write
    EXPECT_TRUE(monitor.readStatuses().empty());
    EXPECT_TRUE(monitor.readStatuses().empty());
    EXPECT_EQ(messages(), std::vector<std::string>{said});

    writeStatus("4242.json", statusFile("s-1", 4242, "busy"));
    EXPECT_EQ(monitor.readStatuses().size(), 1u);
    writeStatus("4242.json", "not json");
    EXPECT_TRUE(monitor.readStatuses().empty());
    EXPECT_EQ(messages(), (std::vector<std::string>{said, said})) << "malformed once more";
}

// A folder that holds new malformed files at every read (a program renaming them) writes a few
// lines a read, not one for each file.
TEST_F(SessionStatusMonitorTest, ManyNewMalformedFilesAreNamedAFewAtATime) {
    const std::size_t named = SessionStatusMonitor::maxMalformedNamedPerRead;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 100; ++i)
            writeStatus(std::to_string(round * 1000 + i) + ".json", "not json");
        EXPECT_TRUE(monitor.readStatuses().empty());
        const auto lines = messages();
        ASSERT_EQ(lines.size(), (named + 1) * (round + 1)) << round;
        EXPECT_EQ(lines.back(), "and " + std::to_string(100 - named) +
                                    " more session files are not session statuses — skipped");
    }
    monitor.readStatuses();
    EXPECT_EQ(messages().size(), (named + 1) * 2) << "nothing new";
}

}  // namespace
}  // namespace velantrix
