// Process sniffing: while something is kept awake, hold the machine awake for agents that run
// without hooks too.
#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "shared/model/AgentKind.hpp"
#include "shared/policy/ProcessResolver.hpp"

namespace velantrix {

namespace {

bool sniffingWanted(bool blocking, const VelantrixSettings& settings) {
    return blocking && settings.processSniffingEnabled && settings.autoAcquireForKnownAgents;
}

}  // namespace

void Daemon::updateSweepTimer() {
    if (sniffingWanted(isBlocking_, settings_)) {
        if (!sweepTimer_.isActive())
            sweepTimer_.every(sweepInterval, guarded([this] { sniffAgentProcesses(); }));
    } else {
        sweepTimer_.cancel();
    }
}

void Daemon::pruneSuppressedPids() {
    std::erase_if(sniffSuppressedPids_,
                  [&](std::int32_t pid) { return !env_.processTable->isAlive(pid); });
}

void Daemon::sniffAgentProcesses() {
    // The registry is read as well: a sweep that comes due after the last release, before the
    // blocking observer has seen it, must not start keeping the machine awake by itself.
    if (!sniffingWanted(isBlocking_ && registry_.isBlocking(), settings_))
        return;
    std::set<std::int32_t> heldPids;
    for (const auto& assertion : registry_.snapshot())
        heldPids.insert(assertion.pid);
    pruneSuppressedPids();
    for (const auto& process : ProcessResolver(*env_.processTable).listProcesses()) {
        if (heldPids.count(process.pid) || sniffSuppressedPids_.count(process.pid))
            continue;
        const auto kind = AgentKind::identify(process.name, process.path);
        if (!kind || *kind == AgentKind::hermes)
            continue;
        const std::string& tool = kind->rawValue();
        log_.info("Auto-acquiring for sniffed agent " + tool + " (pid " +
                  std::to_string(process.pid) + ")");
        acquireNow(Assertion::make("sniffed:" + tool + ":" + std::to_string(process.pid), tool,
                                   std::string(sniffedReason), process.pid, process.name, now(),
                                   std::nullopt, AssertionOrigin::sniffed, false));
    }
}

}  // namespace velantrix
