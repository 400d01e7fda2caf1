// The hook path as an agent runs it: every command a new process, the hook payload on its
// standard input, next to /bin/true started the same way in the same loop.
#include <stdexcept>

#include "bench/system/Figures.hpp"
#include "bench/system/Samples.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::bench {
namespace {

const std::string kPayload =
    R"({"session_id":"6f1c2a7e-1b2d-4c3e-9f00-0123456789ab","hook_event_name":"UserPromptSubmit","cwd":"/home/user/project"})";

// One command of the loop: what it runs, where, and whether it must stay silent.
struct Command {
    Command(std::vector<std::string> words, const testing::EnvironmentChanges* changes,
            bool quiet = true)
        : arguments(std::move(words)), environment(changes), silent(quiet) {}

    std::vector<std::string> arguments;
    const testing::EnvironmentChanges* environment;
    bool silent = true;
    Samples samples;
};

// Wall time of one run to its end; throws unless it exits 0 (and, when it must, is silent on
// standard error).
double timedRun(const Command& command) {
    const double start = nowMilliseconds();
    const testing::ProgramResult result =
        testing::runProgram(command.arguments.front(), command.arguments,
                            testing::ProgramInput::pipe(kPayload), *command.environment);
    const double elapsed = millisecondsSince(start);
    if (result.exitStatus != 0 || (command.silent && !result.err.empty()))
        throw std::runtime_error(command.arguments.front() + " " + command.arguments.at(1) +
                                 " failed: " + result.err);
    return elapsed;
}

std::string ratio(double value, double floor) {
    return fixed(value / floor, 2) + "x";
}

}  // namespace

void measureHookLatency(const BenchedSystem& system, const BenchOptions& options,
                        ResultTable& table) {
    const std::string tool = system.velantrix();
    const auto& environment = system.environment();
    // The same folders without a daemon: the tool's own work up to a refused connection.
    testing::TempDir elsewhere;
    testing::EnvironmentChanges unreachable = environment;
    unreachable["XDG_DATA_HOME"] = elsewhere.str();
    const std::string alive = std::to_string(system.daemonPid());

    Command truth{{"/bin/true", "true"}, &environment};
    Command acquire{{tool, "acquire", "--tool", "claude-code"}, &environment};
    Command release{{tool, "release", "--tool", "claude-code"}, &environment};
    Command version{{tool, "version"}, &environment};
    Command noDaemonWithPid{
        {tool, "acquire", "--tool", "claude-code", "--pid", alive}, &unreachable, false};
    Command noDaemon{{tool, "acquire", "--tool", "claude-code"}, &unreachable, false};
    Command* const loop[] = {&truth,   &acquire,         &truth,   &release,
                             &version, &noDaemonWithPid, &noDaemon};
    // A few unmeasured rounds first, so that the page cache holds the programs.
    for (int round = -5; round < options.hookRounds; ++round)
        for (Command* command : loop) {
            const double elapsed = timedRun(*command);
            if (round >= 0)
                command->samples.add(elapsed);
        }

    const double floorMedian = truth.samples.median();
    const double floorP99 = truth.samples.p99();
    const std::string floorText = milliseconds(floorMedian) + " (/bin/true)";
    const std::string floorP99Text = milliseconds(floorP99) + " (/bin/true p99)";
    const double acquireMedian = acquire.samples.median();
    const double releaseMedian = release.samples.median();
    table.add({"hook acquire median", "<= 1.5x /bin/true", floorText,
               milliseconds(acquireMedian) + " = " + ratio(acquireMedian, floorMedian),
               acquireMedian <= 1.5 * floorMedian});
    table.add({"hook release median", "<= 1.5x /bin/true", floorText,
               milliseconds(releaseMedian) + " = " + ratio(releaseMedian, floorMedian),
               releaseMedian <= 1.5 * floorMedian});
    table.add({"hook acquire p99", "<= /bin/true p99 + 3 ms", floorP99Text,
               milliseconds(acquire.samples.p99()), acquire.samples.p99() <= floorP99 + 3});
    table.add({"hook release p99", "<= /bin/true p99 + 3 ms", floorP99Text,
               milliseconds(release.samples.p99()), release.samples.p99() <= floorP99 + 3});

    // Where an acquire's time goes, as differences between the medians of runs that stop one
    // step further each: `velantrix version` (loading and start-up), an acquire with a live
    // --pid and no daemon (arguments and the payload), the same without --pid (the process-tree
    // walk), and the real acquire (the socket round trip and the daemon's work).
    const auto step = [&](const std::string& name, const Command& to, double from) {
        table.add({"  acquire: " + name, "-", "-", milliseconds(to.samples.median() - from),
                   std::nullopt});
    };
    step("loading and start-up", version, floorMedian);
    step("arguments and payload", noDaemonWithPid, version.samples.median());
    step("process-tree walk", noDaemon, noDaemonWithPid.samples.median());
    step("socket round trip", acquire, noDaemon.samples.median());
}

}  // namespace velantrix::bench
