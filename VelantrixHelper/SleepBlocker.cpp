#include "VelantrixHelper/SleepBlocker.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/bus/LogindInhibitor.hpp"
#include "shared/model/DomainError.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

constexpr const char* kErrorDomain = "Velantrix.Helper.SleepBlocker";
constexpr const char* kWho = "Velantrix";
// What each lock does, as systemd-inhibit --list shows it: never a state (an agent, a closed lid)
// that may not hold while the lock does.
constexpr const char* kIdleWhy = "Velantrix: AI agents or holds at work";
constexpr const char* kLidWhy = "Velantrix: AI agents or holds at work; also with the lid closed";

const char* boolText(bool value) {
    return value ? "true" : "false";
}

Logger blockerLog() {
    return Logger(std::string(VelantrixConstants::helperIdentifier), "SleepBlocker");
}

SleepBlockPolicy makePolicy(const Logger& log, std::shared_ptr<IdleSleepAsserting> idle,
                            std::shared_ptr<ClamshellSleepControlling> clamshell) {
    log.info("init — clearing any stale logind locks from a prior instance");
    return SleepBlockPolicy(std::move(idle), std::move(clamshell));
}

}  // namespace

LogindIdleAssertion::LogindIdleAssertion(std::shared_ptr<SleepInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)), log_(blockerLog()) {}

LogindIdleAssertion::~LogindIdleAssertion() {
    releaseIdleAssertion();
}

void LogindIdleAssertion::ensureIdleAssertion() {
    if (lock_.held()) {
        if (listedByLogind()) {
            log_.debug("idle-sleep lock already held (descriptor " +
                       std::to_string(lock_.descriptor()) + ")");
            return;
        }
        log_.error("logind no longer lists the idle-sleep lock (descriptor " +
                   std::to_string(lock_.descriptor()) + ") — taking it again");
    }
    InhibitorLock fresh;
    try {
        fresh = inhibitor_->inhibit("sleep:idle", kWho, kIdleWhy);
    } catch (const SleepInhibitorError& e) {
        log_.error(std::string("cannot take the idle-sleep lock: ") + e.what());
        throw DomainError(kErrorDomain, e.code(), e.what());
    }
    lock_ = std::move(fresh);  // hands back the lock held before, if any
    log_.debug("idle-sleep lock taken (descriptor " + std::to_string(lock_.descriptor()) + ")");
}

bool LogindIdleAssertion::listedByLogind() const {
    try {
        return inhibitor_->listedBlocks().contains("sleep:idle");
    } catch (const SleepInhibitorError& e) {
        // Taken again all the same: a fresh lock comes before the one held is handed back.
        log_.debug(std::string("cannot list logind's locks: ") + e.what());
        return false;
    }
}

void LogindIdleAssertion::releaseIdleAssertion() {
    if (!lock_.held())
        return;
    const int id = lock_.descriptor();
    lock_.release();
    log_.debug("idle-sleep lock handed back (descriptor " + std::to_string(id) + ")");
}

LogindClamshellControl::LogindClamshellControl(std::shared_ptr<SleepInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)), log_(blockerLog()) {}

void LogindClamshellControl::setDisableSleep(bool disable) {
    if (!disable) {
        if (!lock_.held()) {
            log_.debug("lid-switch lock: none held");
            return;
        }
        const int id = lock_.descriptor();
        lock_.release();
        log_.debug("lid-switch lock handed back (descriptor " + std::to_string(id) + ")");
        return;
    }
    InhibitorLock fresh;
    try {
        fresh = inhibitor_->inhibit("handle-lid-switch", kWho, kLidWhy);
    } catch (const SleepInhibitorError& e) {
        log_.error(std::string("cannot take the lid-switch lock: ") + e.what());
        throw DomainError(kErrorDomain, e.code(), e.what());
    }
    lock_ = std::move(fresh);  // hands back the lock held before, if any
    log_.debug("lid-switch lock taken (descriptor " + std::to_string(lock_.descriptor()) + ")");
}

std::shared_ptr<SleepBlocker> SleepBlocker::makeLogind(std::shared_ptr<SleepInhibitor> inhibitor) {
    if (!inhibitor)
        inhibitor = std::make_shared<LogindInhibitor>();
    return std::make_shared<SleepBlocker>(std::make_shared<LogindIdleAssertion>(inhibitor),
                                          std::make_shared<LogindClamshellControl>(inhibitor));
}

SleepBlocker::SleepBlocker(std::shared_ptr<IdleSleepAsserting> idle,
                           std::shared_ptr<ClamshellSleepControlling> clamshell)
    : log_(blockerLog()), idle_(idle), policy_(makePolicy(log_, idle, std::move(clamshell))) {}

bool SleepBlocker::isBlocked() const {
    std::lock_guard lock(mutex_);
    return policy_.isBlocked();
}

bool SleepBlocker::whileNothingIsWanted(const std::function<void()>& f) const {
    std::lock_guard lock(mutex_);
    if (policy_.isBlocked())
        return false;
    {
        std::lock_guard queueLock(queueMutex_);
        if (!wantingUsers_.empty() || !queue_.empty())
            return false;
    }
    f();
    return true;
}

bool SleepBlocker::holdsAnything() const {
    std::lock_guard lock(mutex_);
    return holdsAnythingLocked();
}

bool SleepBlocker::holdsAnythingLocked() const {
    return policy_.isBlocked() || idle_->hasIdleAssertion();
}

void SleepBlocker::set(bool blocked) {
    std::lock_guard lock(mutex_);
    applyLocked(blocked);
}

void SleepBlocker::set(bool blocked, const Applied& done) {
    setFor(blocked, std::nullopt, done);
}

void SleepBlocker::setFor(bool blocked, std::optional<std::uint32_t> user, const Applied& done) {
    std::lock_guard lock(mutex_);
    std::exception_ptr failure;
    try {
        applyLocked(blocked, user);
    } catch (...) {
        failure = std::current_exception();
    }
    done(policy_.isBlocked(), failure);
}

bool SleepBlocker::request(std::uint32_t user, bool blocked, Applied done,
                           std::function<void()> afterwards) {
    std::lock_guard lock(queueMutex_);
    ++requests_;
    if (blocked)
        wantingUsers_[user] = requests_;
    else
        wantingUsers_.erase(user);
    queue_.push_back({!wantingUsers_.empty(), false, std::move(done), std::move(afterwards), user});
    return !std::exchange(applying_, true);
}

bool SleepBlocker::wants(std::uint32_t user) const {
    std::lock_guard lock(queueMutex_);
    return wantingUsers_.contains(user);
}

std::uint64_t SleepBlocker::lastRequest(std::uint32_t user) const {
    std::lock_guard lock(queueMutex_);
    const auto wish = wantingUsers_.find(user);
    return wish == wantingUsers_.end() ? 0 : wish->second;
}

bool SleepBlocker::forget(std::uint32_t user, std::function<void()> clearing) {
    std::lock_guard lock(queueMutex_);
    if (wantingUsers_.erase(user) == 0)
        return false;
    return queueClearingLocked(std::move(clearing));
}

std::optional<bool> SleepBlocker::expire(std::uint32_t user, std::uint64_t request,
                                         std::function<void()> clearing) {
    std::lock_guard lock(queueMutex_);
    const auto wish = wantingUsers_.find(user);
    if (wish == wantingUsers_.end() || wish->second != request)
        return std::nullopt;
    wantingUsers_.erase(wish);
    return queueClearingLocked(std::move(clearing));
}

bool SleepBlocker::queueClearingLocked(std::function<void()> clearing) {
    if (!wantingUsers_.empty())
        return false;
    queue_.push_back({false,
                      true,
                      [clearing = std::move(clearing)](bool, std::exception_ptr) {
                          if (clearing)
                              clearing();
                      },
                      {},
                      std::nullopt});
    return !std::exchange(applying_, true);
}

void SleepBlocker::applyQueued() {
    for (;;) {
        std::vector<Queued> run;
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.empty()) {
                applying_ = false;
                return;
            }
            // A clearing goes alone; requests go together while they leave the machine's wish
            // the same, so one apply serves them all and none is applied before its turn.
            do {
                run.push_back(std::move(queue_.front()));
                queue_.pop_front();
            } while (!run.front().clearing && !queue_.empty() && !queue_.front().clearing &&
                     queue_.front().wish == run.front().wish);
        }
        // Whatever a reply or an afterwards throws, the entries queued behind are applied.
        try {
            applyRun(run);
        } catch (const std::exception& e) {
            log_.error(std::string("a queued request failed after its apply: ") + e.what());
        }
    }
}

void SleepBlocker::applyRun(const std::vector<Queued>& run) {
    if (run.front().clearing) {
        // A user who asked for the block since (a client admitted meanwhile) keeps it: their
        // request comes next in the queue, and the block does not lapse in between.
        clearIf([&] {
            {
                std::lock_guard lock(queueMutex_);
                if (!wantingUsers_.empty())
                    return false;
            }
            if (!holdsAnythingLocked())
                return false;
            run.front().done(false, nullptr);
            return true;
        });
    } else {
        // The first request of the run is the one that changed the machine's wish, if any did.
        setFor(run.front().wish, run.front().user, [&](bool isBlocked, std::exception_ptr failure) {
            for (const auto& entry : run)
                entry.done(isBlocked, failure);
        });
    }
    for (const auto& entry : run)
        if (entry.afterwards)
            entry.afterwards();
}

void SleepBlocker::liftEverything(const std::function<void()>& then) {
    std::lock_guard lock(mutex_);
    {
        std::lock_guard queueLock(queueMutex_);
        wantingUsers_.clear();
    }
    try {
        applyLocked(false);
    } catch (const std::exception&) {
        // Lifting never throws by the policy; anything else is dropped like its failures.
    }
    then();
}

bool SleepBlocker::clearIf(const std::function<bool()>& condition) {
    std::lock_guard lock(mutex_);
    if (!condition())
        return false;
    applyLocked(false);
    return true;
}

void SleepBlocker::applyLocked(bool blocked, std::optional<std::uint32_t> user) {
    const bool previous = policy_.isBlocked();
    log_.debug(std::string("set(blocked: ") + boolText(blocked) + ") — was " + boolText(previous));
    policy_.set(blocked);
    // One line for a change of the block; the daemon sends its wish again on a steady period,
    // and an apply that changes nothing is a detail.
    if (policy_.isBlocked() == previous) {
        log_.debug(std::string("set complete — isBlocked=") + boolText(policy_.isBlocked()));
        return;
    }
    const std::string change =
        policy_.isBlocked() ? "sleep block on: logind's sleep:idle and handle-lid-switch locks held"
                            : "sleep block off: logind's locks handed back";
    // Within the budget of the user whose request made it; a clearing's is the helper's own.
    if (user)
        logForPeer(peerLines_, log_, LogLevel::info, *user, change);
    else
        log_.info(change);
}

}  // namespace velantrix
