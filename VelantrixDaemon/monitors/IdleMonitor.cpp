#include "VelantrixDaemon/monitors/IdleMonitor.hpp"

#include <unordered_set>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

IdleMonitor::IdleMonitor(std::shared_ptr<const ProcessTable> processes,
                         std::unique_ptr<PowerAssertions> powerAssertions,
                         std::shared_ptr<const TcpConnectionTable> connections, const Clock& clock,
                         Scheduler& scheduler, BackgroundWork& work)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "IdleMonitor"),
      processes_(processes),
      resolver_(*processes_),
      powerAssertions_(std::move(powerAssertions)),
      powerAssertionReader_(*powerAssertions_),
      connectionActivity_(std::make_shared<const ConnectionActivityReader>(std::move(processes),
                                                                           std::move(connections))),
      clock_(clock),
      work_(work),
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
    // A sweep still waiting for the sleep locks or for its look is not made any more, nor a
    // sample still to be taken.
    lockWait_.cancel();
    ++blockingStops_;
    acquireSample_.cancel();
    acquiredPids_.clear();
    evaluator_.prune({});
    // Nothing is looked at while nothing is held.
    if (std::exchange(unseen_, Unseen::none) != Unseen::none && onUnseenChanged)
        onUnseenChanged();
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
    if (!assertionSource || looking_)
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

IdleReleaseEvaluator::Config IdleMonitor::config() const {
    IdleReleaseEvaluator::Config config;
    config.enabled = enabled_;
    config.idleThresholdSeconds = idleThresholdSeconds_;
    config.cpuRateThreshold = IdleReleaseEvaluator::defaultCPURateThreshold;
    config.maxAssertionAgeHours = maxAssertionAgeHours_;
    return config;
}

void IdleMonitor::sweep(const std::vector<Assertion>& assertions,
                        const std::set<std::int32_t>& asserting) {
    if (looking_)
        return;  // a sweep that waited for the sleep locks while another went on without them
    sweepChildMap_ = resolver_.childMap();
    const double now = clock_.now();
    // Only the agents the evaluator will ask about are looked at: those quiet on the CPU that
    // hold no sleep lock. The others' trees are neither read nor listed, however large.
    std::set<std::int32_t> quiet = evaluator_.quietProcesses(
        assertions, now, config(), [this](std::int32_t pid) { return processes_->isAlive(pid); },
        [this](std::int32_t pid) {
            return resolver_.cpuSecondsIncludingDescendants(pid, sweepChildMap_);
        });
    std::erase_if(quiet, [&](std::int32_t pid) {
        return hasAssertingDescendant(pid, asserting, sweepChildMap_);
    });
    if (quiet.empty()) {
        evaluate(assertions, asserting, std::nullopt, now);
        return;
    }
    // The look reads /proc and the kernel's sockets, which the main loop does not wait for. The
    // assertions are asked for again once it is back, so that the sweep judges what is held
    // when it decides (a key released and acquired anew meanwhile).
    looking_ = true;
    const auto back = relay_.posting([this, asserting, stops = blockingStops_](const Look& look) {
        looking_ = false;
        if (stops != blockingStops_ || !assertionSource)
            return;  // blocking stopped meanwhile
        assertionSource(
            relay_.guarded([this, asserting, look](const std::vector<Assertion>& assertions) {
                evaluate(assertions, asserting, look, clock_.now());
            }));
    });
    work_.run([reader = connectionActivity_,
               pids = std::vector<std::int32_t>(quiet.begin(), quiet.end()),
               childMap = sweepChildMap_, threshold = idleThresholdSeconds_,
               back] { back(reader->look(pids, childMap, threshold)); });
}

void IdleMonitor::evaluate(const std::vector<Assertion>& assertions,
                           const std::set<std::int32_t>& asserting, const std::optional<Look>& look,
                           double now) {
    std::set<std::int32_t> keeping;
    for (const Assertion& assertion : assertions)
        if (assertion.pid >= 1)
            keeping.insert(assertion.pid);
    // A tree the look did not take in (one that was not quiet when it began) counts as busy.
    const auto activity =
        [&look](std::int32_t pid) -> const ConnectionActivityReader::TreeActivity* {
        if (!look)
            return nullptr;
        const auto found = look->trees.find(pid);
        return found == look->trees.end() ? nullptr : &found->second;
    };
    const std::vector<Release> releases = evaluator_.evaluate(
        assertions, now, config(), [this](std::int32_t pid) { return processes_->isAlive(pid); },
        [this](std::int32_t pid) {
            return resolver_.cpuSecondsIncludingDescendants(pid, sweepChildMap_);
        },
        [&](std::int32_t pid) {
            if (hasAssertingDescendant(pid, asserting, sweepChildMap_))
                return true;
            const auto* tree = activity(pid);
            return tree == nullptr || tree->waiting;
        },
        [&](std::int32_t pid) -> std::optional<double> {
            // Data that came in counts as work when it came, not as work now: an agent that got
            // its answer and went quiet goes one threshold after the answer.
            const auto* tree = activity(pid);
            if (tree == nullptr || !tree->msSinceReceived)
                return std::nullopt;
            return now - *tree->msSinceReceived / 1000.0;
        });
    noteUnseen(look);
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

void IdleMonitor::noteUnseen(const std::optional<Look>& look) {
    Unseen unseen = Unseen::none;
    if (look && look->unreadTrees > 0)
        unseen = Unseen::descriptorsUnread;
    else if (look && look->unlistedTrees > 0)
        unseen = Unseen::connectionsUnlisted;
    const Unseen was = std::exchange(unseen_, unseen);
    if (unseen == was)
        return;
    // Said once while it lasts, not every 30 s, and once when it is over.
    if (unseen == Unseen::descriptorsUnread)
        log_.notice("The connection check read its most of " +
                    std::to_string(ConnectionActivityReader::maxReadsPerLook) +
                    " descriptors in one sweep: agents whose descriptors were not all read count "
                    "as busy");
    else if (unseen == Unseen::connectionsUnlisted)
        log_.notice(
            "The connection check could not list every TCP connection (its listing "
            "was cut short or failed): agents whose sockets were not all seen count "
            "as busy");
    else if (was == Unseen::descriptorsUnread)
        log_.notice("The connection check reads every agent's descriptors again");
    else
        log_.notice("The connection check lists every TCP connection again");
    if (onUnseenChanged)
        onUnseenChanged();
}

bool IdleMonitor::hasAssertingDescendant(std::int32_t pid, const std::set<std::int32_t>& asserting,
                                         const ProcessResolver::ChildMap& childMap) {
    if (asserting.empty())
        return false;
    return ProcessResolver::anyInTree(
        pid, childMap, [&](std::int32_t process) { return asserting.count(process) > 0; });
}

}  // namespace velantrix
