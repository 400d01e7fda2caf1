#include "VelantrixDaemon/monitors/IdleMonitor.hpp"

#include <unordered_set>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

IdleMonitor::IdleMonitor(const ProcessTable& processes,
                         std::unique_ptr<PowerAssertions> powerAssertions,
                         const TcpConnectionTable& connections, const Clock& clock,
                         Scheduler& scheduler)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "IdleMonitor"),
      processes_(processes),
      resolver_(processes),
      powerAssertions_(std::move(powerAssertions)),
      powerAssertionReader_(*powerAssertions_),
      connectionActivity_(processes, connections),
      clock_(clock),
      timer_(scheduler),
      lockWait_(scheduler),
      acquireSample_(scheduler),
      relay_(scheduler) {}

IdleMonitor::~IdleMonitor() = default;

void IdleMonitor::start() {
    if (isBlocking_ && !timer_.isActive())
        timer_.every(sweepPeriod_, [this] { tick(); });
}

void IdleMonitor::setBlocking(bool blocking) {
    if (blocking == isBlocking_)
        return;
    isBlocking_ = blocking;
    if (blocking) {
        if (!timer_.isActive())
            timer_.every(sweepPeriod_, [this] { tick(); });
        return;
    }
    timer_.cancel();
    // A sweep still waiting for the sleep locks is not made any more, nor a sample still to be
    // taken.
    lockWait_.cancel();
    acquireSample_.cancel();
    acquiredPids_.clear();
    evaluator_.prune({});
}

void IdleMonitor::noteAcquired(const Assertion& assertion) {
    if (!IdleReleaseEvaluator::judgesCpu(assertion, enabled_))
        return;
    acquiredPids_.insert(assertion.pid);
    if (!acquireSample_.isActive())
        acquireSample_.after(0, [this] {
            acquireSample_.markFired();
            sampleAcquired();
        });
}

void IdleMonitor::sampleAcquired() {
    const ProcessResolver::ChildMap childMap = resolver_.childMap();
    const double now = clock_.now();
    for (const std::int32_t pid : std::exchange(acquiredPids_, {}))
        if (const auto cpu = resolver_.cpuSecondsIncludingDescendants(pid, childMap))
            evaluator_.sampleAtAcquire(pid, *cpu, now,
                                       IdleReleaseEvaluator::defaultCPURateThreshold);
}

void IdleMonitor::resetEvaluator() {
    evaluator_.prune({});
}

void IdleMonitor::tick() {
    if (!assertionSource)
        return;
    // The locks come from the system bus, which may be slow to answer or not answer at all: the
    // sweep goes on on the main loop once they are there or sleepLockWait has passed, and the
    // loop serves everything else meanwhile. While an earlier question is unanswered the bus is
    // not asked again, and the sweep goes on at once without the locks.
    if (listingLocks_) {
        sweepWithLocks({});
        return;
    }
    listingLocks_ = true;
    lockWait_.after(sleepLockWait, [this] {
        lockWait_.markFired();
        sweepWithLocks({});
    });
    powerAssertionReader_.pidsHoldingSleepAssertions(
        relay_.posting([this](const std::set<std::int32_t>& asserting) {
            listingLocks_ = false;
            if (!lockWait_.isActive())
                return;  // that sweep went on without them, or was dropped
            lockWait_.cancel();
            sweepWithLocks(asserting);
        }));
}

void IdleMonitor::sweepWithLocks(const std::set<std::int32_t>& asserting) {
    if (!assertionSource)
        return;
    // The assertions are asked for only now, so that the sweep judges what is held when it
    // decides, not what was held before the wait (a key released and acquired anew meanwhile, a
    // hold given a later expiry).
    assertionSource(relay_.guarded([this, asserting](const std::vector<Assertion>& assertions) {
        sweep(assertions, asserting);
    }));
}

void IdleMonitor::sweep(const std::vector<Assertion>& assertions,
                        const std::set<std::int32_t>& asserting) {
    IdleReleaseEvaluator::Config config;
    config.enabled = enabled_;
    config.idleThresholdSeconds = idleThresholdSeconds_;
    config.cpuRateThreshold = IdleReleaseEvaluator::defaultCPURateThreshold;
    config.maxAssertionAgeHours = maxAssertionAgeHours_;
    evaluate(assertions, config, resolver_.childMap(), asserting);
}

void IdleMonitor::evaluate(const std::vector<Assertion>& assertions,
                           const IdleReleaseEvaluator::Config& config,
                           const ProcessResolver::ChildMap& childMap,
                           const std::set<std::int32_t>& asserting) {
    sweepChildMap_ = childMap;
    std::set<std::int32_t> keeping;
    for (const Assertion& assertion : assertions)
        if (assertion.pid >= 1)
            keeping.insert(assertion.pid);
    // The agents' sockets are read at the first question about one, and listed together.
    connectionActivity_.beginSweep(config.idleThresholdSeconds,
                                   std::vector<std::int32_t>(keeping.begin(), keeping.end()));
    const double now = clock_.now();

    const std::vector<Release> releases = evaluator_.evaluate(
        assertions, now, config, [this](std::int32_t pid) { return processes_.isAlive(pid); },
        [this](std::int32_t pid) {
            return resolver_.cpuSecondsIncludingDescendants(pid, sweepChildMap_);
        },
        [this, &asserting](std::int32_t pid) {
            return hasAssertingDescendant(pid, asserting, sweepChildMap_) ||
                   connectionActivity_.treeActivity(pid, sweepChildMap_).waiting;
        },
        [this, now](std::int32_t pid) -> std::optional<double> {
            // Data that came in counts as work when it came, not as work now: an agent that got
            // its answer and went quiet goes one threshold after the answer.
            const auto since =
                connectionActivity_.treeActivity(pid, sweepChildMap_).msSinceReceived;
            if (!since)
                return std::nullopt;
            return now - *since / 1000.0;
        });

    // Said once while sweep after sweep reaches the bound, not every 30 s.
    const bool boundReached = connectionActivity_.boundReached();
    if (boundReached && !connectionBoundReached_)
        log_.notice("The connection check read its most of " +
                    std::to_string(ConnectionActivityReader::maxReadsPerSweep) +
                    " descriptors in one sweep: processes not read count as quiet on the "
                    "network");
    connectionBoundReached_ = boundReached;
    // Likewise a listing cut short or refused, and once when the listing is whole again.
    if (connectionActivity_.listed()) {
        const bool incomplete = connectionActivity_.listingIncomplete();
        if (incomplete && !connectionListingIncomplete_)
            log_.notice(
                "The connection check could not list every TCP connection (its listing "
                "was cut short or failed): agents whose sockets were not all seen count "
                "as busy");
        else if (!incomplete && connectionListingIncomplete_)
            log_.notice("The connection check lists every TCP connection again");
        connectionListingIncomplete_ = incomplete;
    }

    evaluator_.prune(keeping);

    if (releases.empty())
        return;
    for (const Release& release : releases)
        if (release.reason == Release::Reason::maxAgeBackstop)
            log_.error("Backstop-releasing assertion '" + release.key +
                       "' — exceeds max-age cap (likely a leaked session with an unresolved PID "
                       "and a missed end hook)");
    std::vector<Release> kept;
    std::unordered_set<std::string> seen;
    for (const Release& release : releases)
        if (seen.insert(release.key).second)
            kept.push_back(release);
    log_.info("Idle-releasing " + std::to_string(kept.size()) + " assertions");
    if (onIdleRelease)
        onIdleRelease(std::move(kept));
}

bool IdleMonitor::hasAssertingDescendant(std::int32_t pid, const std::set<std::int32_t>& asserting,
                                         const ProcessResolver::ChildMap& childMap) {
    if (asserting.empty())
        return false;
    return ProcessResolver::anyInTree(
        pid, childMap, [&](std::int32_t process) { return asserting.count(process) > 0; });
}

}  // namespace velantrix
