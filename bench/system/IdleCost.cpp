// Wake-ups of the daemon and the helper over a quiet window: none with nothing held, and while
// blocking only those of the timers that run then.
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "VelantrixDaemon/monitors/IdleMonitor.hpp"
#include "VelantrixDaemon/monitors/LidStateMonitor.hpp"
#include "VelantrixDaemon/monitors/SessionStatusMonitor.hpp"
#include "VelantrixDaemon/monitors/ThermalMonitor.hpp"
#include "bench/system/Figures.hpp"
#include "bench/system/ProcessCost.hpp"

namespace velantrix::bench {
namespace {

struct Switches {
    std::uint64_t daemon = 0;
    std::uint64_t helper = 0;
    std::uint64_t floor = 0;
};

// Context switches of the two programs, and of /bin/sleep as the floor, over the window.
Switches overWindow(const BenchedSystem& system, double seconds) {
    testing::EnvironmentChanges none;
    BackgroundProgram sleeper({"/bin/sleep", "600"}, none, "/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Switches before{ProcessCost::contextSwitches(system.daemonPid()),
                          ProcessCost::contextSwitches(system.helperPid()),
                          ProcessCost::contextSwitches(sleeper.pid())};
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return {ProcessCost::contextSwitches(system.daemonPid()) - before.daemon,
            ProcessCost::contextSwitches(system.helperPid()) - before.helper,
            ProcessCost::contextSwitches(sleeper.pid()) - before.floor};
}

// The switches the daemon's timers that run while blocking (lid open, on mains) may cost in the
// window: one wake of the main thread for each firing of the idle sweep, three for each of the
// session files' poll, the temperature poll and the lid poll (which runs only without lid events)
// (the main thread hands the reading to a worker, which wakes, and the result wakes the main
// thread again), and for each helper reconcile what one helper call cost both programs,
// measured in this run.
struct TimerBudget {
    std::uint64_t daemon = 0;
    std::uint64_t helper = 0;
};

TimerBudget blockingBudget(double seconds, const Switches& helperCall) {
    const auto firings = [&](double period) {
        return static_cast<std::uint64_t>(std::floor(seconds / period)) + 1;
    };
    const std::uint64_t reconciles = firings(Daemon::reconcileInterval);
    TimerBudget budget;
    budget.daemon =
        3 * (firings(SessionStatusMonitor::tickSeconds) + firings(ThermalMonitor::pollInterval) +
             firings(LidStateMonitor::pollInterval)) +
        firings(IdleMonitor::sweepInterval) + reconciles * helperCall.daemon;
    budget.helper = reconciles * helperCall.helper;
    return budget;
}

}  // namespace

void measureIdleCost(const BenchedSystem& system, const BenchOptions& options, ResultTable& table) {
    const std::string window = fixed(options.idleSeconds, 0) + " s";
    // The window starts once the earlier figures' requests are past their 5 s deadlines: the
    // main loop's timer wakes once for the last of them even though it was answered at once.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const Switches idle = overWindow(system, options.idleSeconds);
    const std::string floorText = std::to_string(idle.floor) + " (/bin/sleep)";
    table.add({"daemon switches, nothing held, " + window, "0", floorText,
               std::to_string(idle.daemon), idle.daemon == 0});
    table.add({"helper switches, nothing held, " + window, "0", floorText,
               std::to_string(idle.helper), idle.helper == 0});

    // The acquire that starts blocking makes one helper call: what it costs both programs (the
    // request included) is what a reconcile may cost.
    const std::string key = "bench:blocking";
    const Switches beforeCall{ProcessCost::contextSwitches(system.daemonPid()),
                              ProcessCost::contextSwitches(system.helperPid()), 0};
    if (!system.request(BenchedSystem::acquireRequest(key)).ok)
        throw std::runtime_error("the blocking window's acquire was refused");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Switches helperCall{ProcessCost::contextSwitches(system.daemonPid()) - beforeCall.daemon,
                              ProcessCost::contextSwitches(system.helperPid()) - beforeCall.helper,
                              0};
    const Switches blocking = overWindow(system, options.idleSeconds);
    system.request(BenchedSystem::releaseRequest(key));
    const TimerBudget budget = blockingBudget(options.idleSeconds, helperCall);
    const std::string blockingFloor = std::to_string(blocking.floor) + " (/bin/sleep)";
    table.add({"daemon switches, blocking, " + window,
               "<= " + std::to_string(budget.daemon) + " (its timers)", blockingFloor,
               std::to_string(blocking.daemon), blocking.daemon <= budget.daemon});
    table.add({"helper switches, blocking, " + window,
               "<= " + std::to_string(budget.helper) + " (its reconciles)", blockingFloor,
               std::to_string(blocking.helper), blocking.helper <= budget.helper});
}

}  // namespace velantrix::bench
