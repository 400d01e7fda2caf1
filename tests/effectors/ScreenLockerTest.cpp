#include "VelantrixDaemon/effectors/ScreenLocker.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"

namespace velantrix {
namespace {

// Records every run; answers by program path.
class ScriptedRunner final : public CommandRunner {
  public:
    struct Run {
        std::string path;
        std::vector<std::string> arguments;
        bool operator==(const Run&) const = default;
    };
    std::vector<Run> runs;
    std::map<std::string, CommandResult> results;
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

struct ScreenLockerTest : ::testing::Test {
    ScriptedRunner runner;
    testing::ManualBackgroundWork work;
    testing::ScopedLogCapture logs;
    std::map<std::string, std::string> programs{{"loginctl", "/usr/bin/loginctl"},
                                                {"xset", "/usr/bin/xset"}};

    ScreenLocker locker() {
        return ScreenLocker(runner, work, [this](std::string_view name) {
            const auto found = programs.find(std::string(name));
            return found == programs.end() ? std::nullopt
                                           : std::optional<std::string>(found->second);
        });
    }
    std::vector<std::string> messages() { return logs.sink().messages("ScreenLocker"); }
};

using ProgramRun = ScriptedRunner::Run;

TEST_F(ScreenLockerTest, LocksTheSessionWithoutWaitingForLoginctl) {
    auto screen = locker();
    screen.lock();
    EXPECT_TRUE(runner.runs.empty()) << "the program runs as a background job";
    work.runAll();
    EXPECT_EQ(runner.runs, (std::vector<ProgramRun>{{"/usr/bin/loginctl", {"lock-session"}}}));
    EXPECT_EQ(messages(), std::vector<std::string>{"locking screen via loginctl lock-session"});
}

TEST_F(ScreenLockerTest, ALockThatFailsTurnsTheDisplaysOff) {
    runner.results["/usr/bin/loginctl"] = failedWith(1, "Could not determine session.");
    auto screen = locker();
    screen.lock();
    work.runAll();
    EXPECT_EQ(runner.runs, (std::vector<ProgramRun>{{"/usr/bin/loginctl", {"lock-session"}},
                                                    {"/usr/bin/xset", {"dpms", "force", "off"}}}));
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "locking screen via loginctl lock-session",
                              "loginctl lock-session failed: Could not determine session.",
                              "locking screen via xset dpms force off (fallback)"}));
}

TEST_F(ScreenLockerTest, WithoutLoginctlItSaysSoOnceAndEveryLockTurnsTheDisplaysOff) {
    programs.erase("loginctl");
    auto screen = locker();
    screen.lock();
    screen.lock();
    work.runAll();
    EXPECT_EQ(runner.runs, (std::vector<ProgramRun>{{"/usr/bin/xset", {"dpms", "force", "off"}},
                                                    {"/usr/bin/xset", {"dpms", "force", "off"}}}));
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "loginctl unavailable — will fall back to xset dpms force off",
                              "locking screen via xset dpms force off (fallback)",
                              "locking screen via xset dpms force off (fallback)"}));
}

TEST_F(ScreenLockerTest, AFallbackThatCannotRunIsLogged) {
    programs.erase("loginctl");
    runner.unstartable.insert("/usr/bin/xset");
    auto screen = locker();
    screen.lock();
    work.runAll();
    EXPECT_EQ(messages().back(),
              "xset dpms force off failed: cannot start /usr/bin/xset: No such file or directory");

    programs.erase("xset");
    auto bare = locker();
    bare.lock();
    work.runAll();
    EXPECT_EQ(messages().back(), "xset dpms force off failed: xset not found");
}

}  // namespace
}  // namespace velantrix
