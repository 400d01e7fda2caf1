// Cost of one acquire plus its release through the coordinator in-process, with the event
// appends, the state file writes and the status broadcasts they cause, while 127 other
// assertions are held (128 during the acquire). The helper, monitors and effectors are the
// tests' doubles; the support folder is a real temporary folder.
#include <benchmark/benchmark.h>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "tests/daemon/DaemonFakes.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using namespace velantrix::testing;

// No processes at all: nothing to sniff, restore or sweep.
class NoProcesses final : public ProcessTable {
  public:
    std::int32_t startPid() const override { return 1; }
    std::int32_t parentPid(std::int32_t) const override { return -1; }
    std::optional<std::string> executablePath(std::int32_t) const override { return {}; }
    std::optional<std::vector<std::string>> arguments(std::int32_t, std::size_t) const override {
        return {};
    }
    DescriptorSockets tcpSocketInodes(std::int32_t, std::size_t) const override { return {}; }
    std::optional<std::uint64_t> cgroupId(std::int32_t) const override { return {}; }
    std::vector<std::int32_t> listPids() const override { return {}; }
    std::optional<double> cpuSeconds(std::int32_t) const override { return {}; }
    std::optional<std::uint64_t> startTime(std::int32_t) const override { return {}; }
    bool isAlive(std::int32_t) const override { return false; }
    std::optional<double> bootTime() const override { return {}; }
};

// A subscribed app that only counts the bytes pushed to it, as a socket send would take them.
class CountingApp final : public AppXPCProtocol {
  public:
    void statusChanged(XPCData status) override { bytes += status.size(); }
    std::size_t bytes = 0;
};

void acquireAndReleaseAt128(benchmark::State& state) {
    TempDir dir;
    ManualClock clock;
    ManualScheduler scheduler(clock);
    FakeMachine machine(scheduler);
    auto app = std::make_shared<CountingApp>();
    // The machine's worker: the state file is written away from the main loop, as in the daemon.
    Daemon daemon(machine.environment(clock, scheduler, dir.str(), std::make_shared<NoProcesses>(),
                                      std::make_shared<ThreadBackgroundWork>()));
    daemon.statusBroadcaster().add(app, 1);
    daemon.start();
    scheduler.runDue();
    for (int i = 0; i < 127; ++i)
        daemon.acquireNow(Assertion::make("claude-code:held-" + std::to_string(i), "claude-code",
                                          std::string("working"), 1000 + i, "claude", clock.now(),
                                          3600.0, AssertionOrigin::hook, false));
    scheduler.runDue();

    const Assertion extra =
        Assertion::make("codex:bench", "codex", std::string("bench"), 4242, "codex", clock.now(),
                        600.0, AssertionOrigin::hook, false);
    for (auto _ : state) {
        if (daemon.acquireNow(extra) != AcquireResult::accepted() || !daemon.releaseNow(extra.key))
            state.SkipWithError("the acquire or the release was refused");
    }
    state.counters["held"] = static_cast<double>(daemon.registry().count() + 1);
}
BENCHMARK(acquireAndReleaseAt128)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velantrix
