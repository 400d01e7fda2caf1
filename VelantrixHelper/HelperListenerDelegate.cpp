#include "VelantrixHelper/HelperListenerDelegate.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "shared/model/CallerVerifier.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

HelperListenerDelegate::HelperListenerDelegate(Parts parts)
    : log_(std::string(VelantrixConstants::helperIdentifier), "Listener"),
      parts_(std::move(parts)),
      deadManNotices_(parts_.deadManDelaySeconds),
      refusalNotices_(kRefusalLogIntervalSeconds) {
    if (!parts_.monotonicNow)
        parts_.monotonicNow = [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
}

HelperListenerDelegate::ConnectionState HelperListenerDelegate::connectionState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

HelperListenerDelegate::ConnectionState HelperListenerDelegate::connectionState(
    std::uint32_t user) const {
    std::lock_guard lock(stateMutex_);
    auto it = users_.find(user);
    return it == users_.end() ? ConnectionState{} : it->second;
}

bool HelperListenerDelegate::shouldAccept(const std::shared_ptr<IpcConnection>& connection) {
    return verify(connection->peer()) && admit(connection);
}

bool HelperListenerDelegate::verify(const PeerProcess& peer) const {
    if (CallerVerifier::isTrusted(*parts_.identities, peer))
        return true;
    // Anyone who may reach the socket can be refused in a loop: said once a minute per user.
    bool mustLog = false;
    {
        std::lock_guard lock(stateMutex_);
        mustLog = refusalNotices_.admit(std::to_string(peer.uid()), parts_.monotonicNow());
    }
    if (mustLog)
        log_.error("rejected connection on " + parts_.socketPath + " (pid " +
                   std::to_string(peer.pid()) + ") — caller failed code-signing check (uid " +
                   std::to_string(peer.uid()) +
                   "; further refusals of this uid are not logged for a minute)");
    return false;
}

bool HelperListenerDelegate::admit(const std::shared_ptr<IpcConnection>& connection) {
    const auto pid = connection->peer().pid();
    const std::uint32_t user = connection->peer().uid();
    log_.notice("accepted connection on " + parts_.socketPath + " from pid " + std::to_string(pid));
    {
        std::lock_guard lock(stateMutex_);
        ++state_.connections;
        ++state_.generation;
        ConnectionState& ofUser = users_[user];
        ++ofUser.connections;
        ofUser.generation = state_.generation;
        std::erase_if(admitted_, [](const auto& c) { return c.expired(); });
        admitted_.push_back(connection);
    }
    std::weak_ptr<HelperListenerDelegate> weakSelf = weak_from_this();
    auto exit = [weakSelf, exit = parts_.exit](int status) {
        if (auto self = weakSelf.lock())
            self->exitOnceRepliesAreOut(status);
        else
            exit(status);
    };
    connection->setExportedObject(exportHelperXPC(std::make_shared<HelperXPCService>(
        parts_.blocker, user, parts_.staleness, parts_.blockingWork, std::move(exit))));
    connection->setInvalidationHandler([weakSelf, user] {
        if (auto self = weakSelf.lock()) {
            self->log_.notice("connection on " + self->parts_.socketPath + " invalidated");
            self->connectionLost(user);
        }
    });
    connection->setInterruptionHandler([log = log_, path = parts_.socketPath] {
        log.notice("connection on " + path + " interrupted");
    });
    return true;
}

void HelperListenerDelegate::exitOnceRepliesAreOut(int status) {
    std::vector<std::shared_ptr<IpcConnection>> live;
    {
        std::lock_guard lock(stateMutex_);
        for (const auto& weak : admitted_)
            if (auto c = weak.lock())
                live.push_back(std::move(c));
    }
    // Leaves when every reply is out or at the flush limit, whichever comes first: a client that
    // does not read must not keep an old helper running.
    auto decided = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<HelperListenerDelegate> weakSelf = weak_from_this();
    auto leave = [weakSelf, decided, status] {
        if (decided->exchange(true))
            return;
        if (auto self = weakSelf.lock())
            self->parts_.blockingWork([self, status] { self->exitUnlessBlocked(status); });
    };
    parts_.schedule(kExitFlushLimitSeconds, leave);
    if (live.empty()) {
        leave();
        return;
    }
    auto remaining = std::make_shared<std::atomic<std::size_t>>(live.size());
    for (const auto& c : live)
        c->whenFlushed([remaining, leave] {
            if (--*remaining == 0)
                leave();
        });
}

void HelperListenerDelegate::exitUnlessBlocked(int status) {
    if (!parts_.blocker->whileNothingIsWanted([&] { parts_.exit(status); }))
        log_.notice("a block was asked for before the update exit — staying until it is lifted");
}

// Runs on the main loop, after every request the connection brought was taken: the user's
// wish is known here as that connection left it.
void HelperListenerDelegate::connectionLost(std::uint32_t user) {
    const double delay = parts_.deadManDelaySeconds;
    bool mustSchedule = false;
    bool mustLog = false;
    {
        std::lock_guard lock(stateMutex_);
        --state_.connections;
        ++state_.generation;
        ConnectionState& ofUser = users_[user];
        --ofUser.connections;
        ofUser.generation = state_.generation;
        const ConnectionState now = ofUser;
        const bool wanted = parts_.blocker->wants(user);
        if (now.connections == 0 && !wanted)
            users_.erase(user);
        if (now.connections > 0 || !wanted)
            return;
        // A check already pending takes this loss's deadline instead of a timer of its own.
        const double at = parts_.monotonicNow();
        auto [pending, fresh] = pendingChecks_.try_emplace(user);
        pending->second.generation = now.generation;
        pending->second.deadline = at + delay;
        if (fresh)
            pending->second.timerDeadline = pending->second.deadline;
        mustSchedule = fresh;
        mustLog = deadManNotices_.admit(std::to_string(user), at);
    }
    if (mustLog)
        log_.notice("last daemon connection dropped while blocked — dead-man check in " +
                    std::to_string(delay) + "s");
    if (mustSchedule)
        scheduleDeadManCheck(user, delay);
}

void HelperListenerDelegate::scheduleDeadManCheck(std::uint32_t user, double delaySeconds) {
    std::weak_ptr<HelperListenerDelegate> weakSelf = weak_from_this();
    parts_.schedule(delaySeconds, [weakSelf, user] {
        if (auto self = weakSelf.lock())
            self->deadManCheck(user);
    });
}

void HelperListenerDelegate::deadManCheck(std::uint32_t user) {
    double rest = 0;
    bool mustApply = false;
    {
        // Decided under the state lock: a connection of the user admitted now comes after the
        // wish was dropped, and its request after the clearing in the blocker's queue.
        std::lock_guard lock(stateMutex_);
        auto pending = pendingChecks_.find(user);
        if (pending == pendingChecks_.end())
            return;
        PendingCheck& check = pending->second;
        if (check.deadline > check.timerDeadline) {
            // A loss came after the timer was set: the check waits for one delay after it.
            rest = check.deadline - parts_.monotonicNow();
            check.timerDeadline = check.deadline;
        }
        if (rest <= 0) {
            const std::int64_t generation = check.generation;
            pendingChecks_.erase(pending);
            auto it = users_.find(user);
            if (it == users_.end() || it->second.generation != generation ||
                it->second.connections > 0)
                return;
            users_.erase(it);
            mustApply =
                parts_.blocker->forget(user, [log = log_, delay = parts_.deadManDelaySeconds] {
                    log.error("no daemon connection for " + std::to_string(delay) +
                              "s while blocked — clearing sleep block");
                });
        }
    }
    if (rest > 0)
        scheduleDeadManCheck(user, rest);
    else if (mustApply)
        parts_.blocker->applyQueued();
}

}  // namespace velantrix
