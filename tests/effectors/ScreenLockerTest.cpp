/*
 * Tests ScreenLocker's chain of attempts. It first asks logind through the session locker without
 * waiting. On a refusal, taken up on the main loop, it runs loginctl lock-session as a background
 * job, and if loginctl fails or is missing it runs xset dpms force off. Program paths come from a
 * lookup over a map the test can edit, and the programs are run by a scripted runner that records
 * each run.
 */
#include "VelantrixDaemon/effectors/ScreenLocker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeSessionLocker.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "platform/testing/ManualScheduler.hpp"

namespace velantrix {
namespace {

// Records every run; answers by program path.
class ScriptedRunner final : public CommandRunner {
  public:
    struct Run {
        std::string path;
        std::vector<std::string> arguments;
        // Defaulted equality, so whole lists of runs can be compared.
        bool operator==(const Run&) const = default;
    };
    std::vector<Run> runs;
    // A path with no entry gets a default CommandResult, which the locker takes as success: no
    // xset follows loginctl in the refusal test.
    std::map<std::string, CommandResult> results;
    // Starting a path listed here throws system_error with ENOENT, as a failed spawn would.
    std::set<std::string> unstartable;

    CommandResult run(const std::string& path, const std::vector<std::string>& arguments,
                      const CommandOptions&) override {
        runs.push_back({path, arguments});
        if (unstartable.count(path))
            throw std::system_error(ENOENT, std::generic_category(), "cannot start " + path);
        return results[path];
    }
};

CommandResult failedWith(int status, std::string standardError) {
    CommandResult result;
    result.exitStatus = status;
    result.standardError = std::move(standardError);
    return result;
}

// The locker over a login manager whose answer the test gives (a failure unless told), and
// programs the test scripts.
struct ScreenLockerTest : ::testing::Test {
    ScriptedRunner runner;
    testing::ManualBackgroundWork work;
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    testing::FakeSessionLocker sessions;
    testing::ScopedLogCapture logs;
    std::map<std::string, std::string> programs{{"loginctl", "/usr/bin/loginctl"},
                                                {"xset", "/usr/bin/xset"}};

    // The lookup reads programs each time it is called, so the test edits the map before building
    // the locker.
    ScreenLocker locker() {
        return ScreenLocker(
            sessions, runner, work,
            [this](std::string_view name) {
                const auto found = programs.find(std::string(name));
                return found == programs.end() ? std::nullopt
                                               : std::optional<std::string>(found->second);
            },
            scheduler);
    }
    // The login manager refuses, and the fallbacks run.
    void refuseAndRun() {
        // answer returns true while a request is pending; each one is refused with an empty
        // session and a reason. runDue then takes up the refusals and runAll runs the fallbacks.
        while (sessions.answer({{}, "logind knows no session of user 1000"}))
            ;
        scheduler.runDue();
        work.runAll();
    }
    std::vector<std::string> messages() { return logs.sink().messages("ScreenLocker"); }
};

using ProgramRun = ScriptedRunner::Run;

TEST_F(ScreenLockerTest, LocksTheUsersOwnSessionThroughLogindWithoutWaitingForIt) {
    auto screen = locker();
    screen.lock();
    EXPECT_EQ(sessions.requests, 1);
    EXPECT_EQ(messages(), std::vector<std::string>{"locking screen via logind"});
    // Session "2" and "5" appear in the success log line.
    ASSERT_TRUE(sessions.answer({{"2", "5"}, ""}));
    EXPECT_EQ(messages().size(), 1u) << "the answer is taken up on the main loop";
    scheduler.runDue();
    work.runAll();
    EXPECT_TRUE(runner.runs.empty()) << "locked: no fallback";
    EXPECT_EQ(messages().back(), "screen locked via logind (session 2, 5)");
}

TEST_F(ScreenLockerTest, WhenLogindCannotLockLoginctlRunsInTheBackground) {
    auto screen = locker();
    screen.lock();
    refuseAndRun();
    // loginctl succeeded, so xset is never run.
    EXPECT_EQ(runner.runs, (std::vector<ProgramRun>{{"/usr/bin/loginctl", {"lock-session"}}}));
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "locking screen via logind",
                              "logind could not lock the screen: logind knows no session of "
                              "user 1000",
                              "locking screen via loginctl lock-session (fallback)"}));
}

TEST_F(ScreenLockerTest, ALockThatFailsTurnsTheDisplaysOff) {
    runner.results["/usr/bin/loginctl"] = failedWith(1, "Could not determine session.");
    auto screen = locker();
    screen.lock();
    refuseAndRun();
    EXPECT_EQ(runner.runs, (std::vector<ProgramRun>{{"/usr/bin/loginctl", {"lock-session"}},
                                                    {"/usr/bin/xset", {"dpms", "force", "off"}}}));
    const auto lines = messages();
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - 2, lines.end()),
        (std::vector<std::string>{"loginctl lock-session failed: Could not determine session.",
                                  "locking screen via xset dpms force off (fallback)"}));
}

TEST_F(ScreenLockerTest, WithoutLoginctlItSaysSoOnceAndEveryLockTurnsTheDisplaysOff) {
    programs.erase("loginctl");
    auto screen = locker();
    screen.lock();
    screen.lock();
    refuseAndRun();
    // Two locks give two xset runs, while loginctl's absence is reported only once, as the first
    // line.
    EXPECT_EQ(runner.runs, (std::vector<ProgramRun>{{"/usr/bin/xset", {"dpms", "force", "off"}},
                                                    {"/usr/bin/xset", {"dpms", "force", "off"}}}));
    const auto lines = messages();
    EXPECT_EQ(lines.front(), "loginctl unavailable — will fall back to xset dpms force off");
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "locking screen via xset dpms force off (fallback)"),
        2);
}

TEST_F(ScreenLockerTest, AFallbackThatCannotRunIsLogged) {
    programs.erase("loginctl");
    runner.unstartable.insert("/usr/bin/xset");
    auto screen = locker();
    screen.lock();
    refuseAndRun();
    EXPECT_EQ(messages().back(),
              "xset dpms force off failed: cannot start /usr/bin/xset: No such file or directory");

    // With xset gone too, the lookup fails and nothing is run.
    programs.erase("xset");
    auto bare = locker();
    bare.lock();
    refuseAndRun();
    EXPECT_EQ(messages().back(), "xset dpms force off failed: xset not found");
}

}  // namespace
}  // namespace velantrix
