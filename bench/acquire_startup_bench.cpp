// Wall time of one `velantrix acquire` run from a hook (payload on standard input, a listening
// daemon) next to /bin/true started the same way, in the same run. The two are interleaved so
// that drifts of the machine touch both alike. Build with -DCMAKE_BUILD_TYPE=Release for
// figures that mean anything.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/testing/FakeCommandDaemon.hpp"
#include "platform/testing/ProgramRun.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    return samples[index];
}

// Measures steady-clock wall time in milliseconds around the whole spawn-and-wait. A nonzero exit
// status returns −1 instead, which the caller tests with a negative check.
double timedRun(const std::string& path, const std::vector<std::string>& arguments,
                const ProgramInput& input, const EnvironmentChanges& environment) {
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult result = runProgram(path, arguments, input, environment);
    const auto end = std::chrono::steady_clock::now();
    if (result.exitStatus != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

void AcquireNextToTrue(benchmark::State& state) {
    TempDir dir;
    const std::string data = dir.str() + "/data";
    std::filesystem::create_directories(data + "/Velantrix");
    FakeCommandDaemon daemon(data + "/Velantrix/cli.sock");
    const EnvironmentChanges environment{{"XDG_DATA_HOME", data}, {"HOME", dir.str()}};
    const ProgramInput payload = ProgramInput::pipe(
        R"({"session_id":"6f1c2a7e-1b2d-4c3e-9f00-0123456789ab","hook_event_name":"UserPromptSubmit","cwd":"/home/user/project"})");
    const std::string velantrix = std::string(VELANTRIX_BINARY_DIR) + "/velantrix";

    std::vector<double> acquire;
    std::vector<double> baseline;
    // Each iteration runs /bin/true and then the acquire, back to back, with the same payload and
    // environment. SetIterationTime takes seconds, so the summed milliseconds are divided by 1000.
    for (auto _ : state) {
        const double t = timedRun("/bin/true", {"true"}, payload, environment);
        const double a = timedRun(velantrix, {"velantrix", "acquire", "--tool", "claude-code"},
                                  payload, environment);
        // A failed run ends the loop early, but the counters below are still computed from the
        // samples gathered so far.
        if (t < 0 || a < 0) {
            state.SkipWithError("a run failed");
            break;
        }
        baseline.push_back(t);
        acquire.push_back(a);
        state.SetIterationTime((t + a) / 1000);
    }
    state.counters["acquire_median_ms"] = percentile(acquire, 0.5);
    state.counters["acquire_p99_ms"] = percentile(acquire, 0.99);
    state.counters["true_median_ms"] = percentile(baseline, 0.5);
    state.counters["true_p99_ms"] = percentile(baseline, 0.99);
    // This is the difference of the two medians, not the median of per-iteration differences.
    state.counters["median_over_true_ms"] = percentile(acquire, 0.5) - percentile(baseline, 0.5);
    // Counts the request bodies the fake daemon recorded over the whole benchmark.
    state.counters["requests"] = static_cast<double>(daemon.requestBodies().size());
}
// A fixed 300 iterations, each timed by the manual times above rather than by the library's clock.
BENCHMARK(AcquireNextToTrue)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velantrix::testing
