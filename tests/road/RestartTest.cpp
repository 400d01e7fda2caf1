// A daemon stopped with SIGTERM or killed with SIGKILL and started again, with the real programs:
// what it held for live processes comes back, whatever those programs are called; what a
// recycled pid now names does not; and the block holds through a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.hpp"
#include "platform/Paths.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "shared/hooks/ShellWrapperHook.hpp"
#include "shared/model/PersistedDaemonState.hpp"
#include "shared/model/VelantrixConstants.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBinaryDir = VELANTRIX_BINARY_DIR;

class Restart : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin);
        // A stand-in for Aider: runs until its input (the wrapper's, the test's pipe) ends.
        writeExecutable(bin + "/aider", "#!/bin/sh\nread line\n");
        const ShellWrapperHook hook{"aider", kBinaryDir + "/velantrix", programs.home};
        writeExecutable(wrapper, hook.wrapperScript());
    }

    static void writeExecutable(const std::string& path, const std::string& text) {
        writeFileAtomically(path, text);
        fs::permissions(path, fs::perms(0755));
    }

    EnvironmentChanges withBin() const {
        return programs.environment(
            {{"PATH", bin + ":" + environmentVariable("PATH").value_or("/usr/bin:/bin")}});
    }

    RoadPrograms programs;
    std::string bin = programs.dir.str() + "/bin";
    std::string wrapper = bin + "/aider-velantrix";
};

TEST_F(Restart, LiveAssertionsSurviveSigtermAndSigkillAndARecycledPidIsDropped) {
    auto helper = programs.startHelper();
    auto daemon = programs.startDaemon();

    // Aider run through its wrapper: the wrapper (bash) acquires for its own pid.
    ConversingProgram aider("/bin/bash", {"bash", wrapper}, withBin());
    const std::string wrapperKey = "aider:" + std::to_string(aider.pid());
    ASSERT_TRUE(eventually([&] { return programs.heldKeys().count(wrapperKey) == 1; }));

    // An acquire and a hold that name a live process of another program.
    ConversingProgram agent("/bin/sleep", {"sleep", "600"});
    const ProgramResult acquired = programs.velantrix(
        {"acquire", "job", "--tool", "codex", "--pid", std::to_string(agent.pid())});
    ASSERT_EQ(acquired.exitStatus, 0) << acquired.err;
    ConversingProgram job("/bin/sleep", {"sleep", "600"});
    const ProgramResult held =
        programs.velantrix({"hold", "--for", "1h", "--pid", std::to_string(job.pid())});
    ASSERT_EQ(held.exitStatus, 0) << held.err;
    const std::string holdKey = held.out.substr(0, held.out.find('\n'));

    // Three without a process.
    ASSERT_TRUE(programs.request(RoadPrograms::acquireRequest("road:nopid")).ok);
    const ProgramResult plainHold = programs.velantrix({"hold", "--for", "2h"});
    ASSERT_EQ(plainHold.exitStatus, 0) << plainHold.err;
    const ProgramResult mcpHold =
        programs.velantrix({"hold", "--for", "30m", "--tool", "claude-code"});
    ASSERT_EQ(mcpHold.exitStatus, 0) << mcpHold.err;

    const std::set<std::string> expected{wrapperKey,
                                         "codex:job",
                                         holdKey,
                                         "road:nopid",
                                         plainHold.out.substr(0, plainHold.out.find('\n')),
                                         mcpHold.out.substr(0, mcpHold.out.find('\n'))};
    ASSERT_EQ(programs.heldKeys(), expected);
    ASSERT_TRUE(
        eventually([&] { return RoadPrograms::locks(helper->pid()) == RoadPrograms::bothLocks; }));

    daemon->terminate();
    EXPECT_EQ(daemon->wait().exitStatus, 0);
    daemon = programs.startDaemon();
    EXPECT_EQ(programs.heldKeys(), expected);
    EXPECT_TRUE(
        eventually([&] { return RoadPrograms::locks(helper->pid()) == RoadPrograms::bothLocks; }));

    daemon->kill();
    daemon->wait();
    daemon = programs.startDaemon();
    EXPECT_EQ(programs.heldKeys(), expected);
    EXPECT_TRUE(
        eventually([&] { return RoadPrograms::locks(helper->pid()) == RoadPrograms::bothLocks; }));

    // A stored assertion whose pid has since been given to another process: the pid is alive
    // and even runs the program its name says, but it started at another time.
    daemon->terminate();
    daemon->wait();
    auto state = PersistedDaemonState::decode(readWholeFile(programs.stateFile).value_or(""));
    ASSERT_TRUE(state.has_value());
    const auto started = systemProcessTable().startTime(agent.pid());
    ASSERT_TRUE(started.has_value());
    Assertion recycled = state->assertions.front();
    recycled.key = "sleep:recycled";
    recycled.pid = agent.pid();
    recycled.processName = "sleep";
    recycled.processStartTime = *started + 1;
    state->assertions.push_back(recycled);
    writeFileAtomically(programs.stateFile, state->encode());
    daemon = programs.startDaemon();
    EXPECT_EQ(programs.heldKeys(), expected);
}

// What logind lists for a process, looked at every 20 ms on a thread of its own until stopped.
class LockSampler {
  public:
    explicit LockSampler(std::int32_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  const auto locks = RoadPrograms::locks(pid);
                  {
                      std::lock_guard lock(mutex_);
                      samples_.push_back(locks);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~LockSampler() { finish(); }
    // Stops sampling; every sample taken.
    std::vector<std::set<std::string>> finish() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        std::lock_guard lock(mutex_);
        return samples_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::set<std::string>> samples_;
    std::thread thread_;
};

// A restart while something is held (after an update, or to read config.json again) leaves no
// moment without both locks (logind looked at every 20 ms): the daemon that exits hands the block
// over to the helper, and the one that starts takes it up. A stop lifts the block once the
// helper's grace (5 s) has passed.
TEST_F(Restart, ARestartWithAHoldLeavesNoGapAndAStopLiftsTheBlockAfterTheGrace) {
    auto helper = programs.startHelper();
    auto daemon = programs.startDaemon();
    const ProgramResult held = programs.velantrix({"hold", "--for", "1h"});
    ASSERT_EQ(held.exitStatus, 0) << held.err;
    const auto locks = [&] { return RoadPrograms::locks(helper->pid()); };
    ASSERT_TRUE(eventually([&] { return locks() == RoadPrograms::bothLocks; }));

    LockSampler sampler(helper->pid());
    daemon->terminate();
    EXPECT_EQ(daemon->wait().exitStatus, 0);
    daemon = programs.startDaemon();
    // Until the helper has answered the new daemon's wish (that it outlasts the grace of the
    // block handed over is the helper's own tests' to show).
    ASSERT_TRUE(eventually([&] { return programs.status().value().helperConnected; }));
    const auto samples = sampler.finish();
    ASSERT_FALSE(samples.empty());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], RoadPrograms::bothLocks)
            << "sample " << i << " of " << samples.size();
    EXPECT_EQ(programs.heldKeys().size(), 1u);

    daemon->terminate();
    EXPECT_EQ(daemon->wait().exitStatus, 0);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(locks(), RoadPrograms::bothLocks) << "kept for the grace";
    ASSERT_TRUE(eventually([&] { return locks().empty(); }));
    EXPECT_LE(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(6))
        << "lifted within the grace and a second";
}

// A daemon started by hand while the service runs: it must neither take the first one's socket
// nor touch its state, events or block; a socket left by a killed daemon is taken over.
TEST_F(Restart, ASecondDaemonExitsAndTouchesNothingWhileTheFirstRuns) {
    auto helper = programs.startHelper();
    auto first = programs.startDaemon();
    ASSERT_EQ(programs.hookAcquire("s1").exitStatus, 0);
    ASSERT_TRUE(
        eventually([&] { return RoadPrograms::locks(helper->pid()) == RoadPrograms::bothLocks; }));
    const std::string eventsFile = programs.supportFolder + "/events.log";
    const auto stateBefore = readWholeFile(programs.stateFile);
    const auto eventsBefore = readWholeFile(eventsFile);
    ASSERT_TRUE(stateBefore && eventsBefore);

    const std::string program = kBinaryDir + "/VelantrixDaemon";
    ConversingProgram second(program, {program}, programs.environment());
    const auto exit = second.waitFor(20);
    ASSERT_TRUE(exit.has_value()) << "the second daemon kept running";
    EXPECT_EQ(exit->signal, 0);
    EXPECT_EQ(exit->exitStatus, VelantrixConstants::anotherDaemonRunsExitStatus);

    EXPECT_EQ(programs.heldKeys(), std::set<std::string>{"claude-code:s1"});
    EXPECT_EQ(readWholeFile(programs.stateFile), stateBefore);
    EXPECT_EQ(readWholeFile(eventsFile), eventsBefore);
    // The second one never told the helper anything: the block stays.
    EXPECT_EQ(RoadPrograms::locks(helper->pid()), RoadPrograms::bothLocks);
    const ProgramResult released = programs.velantrix({"release", "s1", "--tool", "claude-code"});
    EXPECT_EQ(released.exitStatus, 0) << released.err;
    EXPECT_TRUE(eventually([&] { return RoadPrograms::locks(helper->pid()).empty(); }));

    // A killed daemon leaves its socket file behind; the next one replaces it.
    ASSERT_EQ(programs.hookAcquire("s2").exitStatus, 0);
    first->kill();
    first->wait();
    ASSERT_TRUE(fs::is_socket(programs.cliSocket));
    auto next = programs.startDaemon();
    EXPECT_EQ(programs.heldKeys(), std::set<std::string>{"claude-code:s2"});
}

// Two daemons started at the same moment, round after round: each time exactly one serves, the
// other leaves at once with the status after which the unit does not start it again, and the
// command socket reaches the one that runs. Both are slow between binding the command socket and
// listening on it, as on a loaded machine: a look at whether someone answers there finds nobody
// while the other one is about to.
TEST_F(Restart, OfTwoDaemonsStartedTogetherExactlyOneServes) {
    auto helper = programs.startHelper();
    const std::string program = kBinaryDir + "/VelantrixDaemon";
    const EnvironmentChanges slow = programs.environment(
        {{"LD_PRELOAD", kBinaryDir + "/tests/libvelantrix_slow_listen.so"},
         // The sanitizer's runtime then no longer comes first among the libraries.
         {"ASAN_OPTIONS",
          environmentVariable("ASAN_OPTIONS").value_or("") + ":verify_asan_link_order=0"}});
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<ConversingProgram>> daemons;
        for (int started = 0; started < 2; ++started)
            daemons.push_back(std::make_unique<ConversingProgram>(
                program, std::vector<std::string>{program}, slow));

        std::optional<ConversingProgram::Exit> lost;
        std::size_t loser = 0;
        ASSERT_TRUE(eventually([&] {
            for (std::size_t at = 0; at < daemons.size() && !lost; ++at)
                if ((lost = daemons[at]->waitFor(0)))
                    loser = at;
            return lost.has_value();
        })) << "both daemons kept running";
        EXPECT_EQ(lost->signal, 0);
        EXPECT_EQ(lost->exitStatus, VelantrixConstants::anotherDaemonRunsExitStatus);
        auto& winner = daemons[1 - loser];

        const std::string key = "road:round" + std::to_string(round);
        ASSERT_TRUE(eventually([&] {
            try {
                return programs.request(RoadPrograms::acquireRequest(key)).ok;
            } catch (const std::exception&) {
                return false;
            }
        }));
        EXPECT_FALSE(winner->waitFor(0)) << "the winner is gone";
        EXPECT_TRUE(eventually(
            [&] { return RoadPrograms::locks(helper->pid()) == RoadPrograms::bothLocks; }));
        ASSERT_TRUE(programs.request(RoadPrograms::releaseRequest(key)).ok);

        // Nobody else answers once the one that runs has ended.
        winner->terminate();
        EXPECT_EQ(winner->wait().exitStatus, 0);
        EXPECT_THROW(programs.request(RoadPrograms::acquireRequest(key)), std::runtime_error);
    }
}

}  // namespace
}  // namespace velantrix::testing
