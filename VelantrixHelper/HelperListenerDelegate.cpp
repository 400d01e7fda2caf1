/*
 * Decides which peers may connect and tracks each user's connections, dead-man checks and wish
 * leases. verify() waits for the user's check turn, runs CallerVerifier against a deadline and
 * logs refusals through peerLines; admit() counts the connection and exports the service, whose
 * callbacks reach the delegate only through weak pointers. Losing a user's last connection while
 * the blocker wants that user schedules deadManCheck through a MovingDeadline, and wishKept()
 * rearms one lease timer per user that leaseCheck() expires. The update exit waits for admitted
 * connections to flush or for the flush limit, then exits on blockingWork unless a block is
 * wanted. All counts, maps and timers' tokens are shared under stateMutex_.
 */
#include "VelantrixHelper/HelperListenerDelegate.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>

#include "shared/model/CallerVerifier.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

// "60 s", "1.5 s".
std::string seconds(double value) {
    // Default stream formatting drops trailing zeros, so 60.0 prints as "60 s" and 1.5 as "1.5 s".
    std::ostringstream text;
    text << value << " s";
    return text.str();
}

}  // namespace

HelperListenerDelegate::HelperListenerDelegate(Parts parts)
    : log_(std::string(VelantrixConstants::helperIdentifier), "Listener"),
      parts_(std::move(parts)),
      checkTurns_(parts_.checkShareOfOneCpu),
      deadManNotices_(parts_.deadManDelaySeconds) {
    // The default limit forwards delayed tasks to parts_.schedule and discards the call-off
    // function that schedule returns.
    if (!parts_.peerLines)
        parts_.peerLines = std::make_shared<PeerLineLimit>(
            log_, PeerLineLimit::Budget{},
            [schedule = parts_.schedule](double delay, std::function<void()> task) {
                schedule(delay, std::move(task));
            });
    // Dead-man deadlines compare against this value, so it must count seconds on the same clock as
    // the scheduler's delays.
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
    // find() rather than operator[], so a lookup of an unknown user inserts nothing and reports
    // zero connections.
    return it == users_.end() ? ConnectionState{} : it->second;
}

bool HelperListenerDelegate::shouldAccept(const std::shared_ptr<IpcConnection>& connection) {
    // Short-circuits: admit() runs only for a peer that verify() let through.
    return verify(connection->peer()) && admit(connection);
}

bool HelperListenerDelegate::verify(const PeerProcess& peer) const {
    // The deadline is fixed before waiting for the turn, so time spent waiting eats into the
    // check: with checkSeconds 1.5 and one second of waiting, CallerVerifier has 0.5 s left.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(parts_.checkSeconds));
    std::optional<std::string> refusal;
    {
        // The turn lives only in this block, so it is given back and charged before the refusal is
        // logged; the logging's processor time is not billed to the user.
        const CallerCheckTurns::Turn turn = checkTurns_.take(peer.uid(), deadline);
        if (turn.came())
            refusal = CallerVerifier::refusal(*parts_.identities, peer,
                                              {deadline, parts_.maxDescriptorsRead});
        else
            refusal = turn.refusal();
    }
    // Empty means the verifier found nothing wrong; a turn that did not come always supplies its
    // reason here.
    if (!refusal)
        return true;
    // Anyone who may reach the socket can be refused in a loop, under many uids.
    parts_.peerLines->refusal(log_, LogLevel::error, peer.uid(),
                              "rejected connection on " + parts_.socketPath + " (pid " +
                                  std::to_string(peer.pid()) + ", uid " +
                                  std::to_string(peer.uid()) + "): " + *refusal);
    return false;
}

bool HelperListenerDelegate::admit(const std::shared_ptr<IpcConnection>& connection) {
    const auto pid = connection->peer().pid();
    const std::uint32_t user = connection->peer().uid();
    // A detail: a user's client may connect and close as often as it likes.
    log_.debug("accepted connection on " + parts_.socketPath + " from pid " + std::to_string(pid) +
               ", uid " + std::to_string(user));
    {
        std::lock_guard lock(stateMutex_);
        // A single global counter feeds every user's generation, so any later admission or loss of
        // that user changes it, which deadManCheck relies on.
        ++state_.connections;
        ++state_.generation;
        ConnectionState& ofUser = users_[user];
        ++ofUser.connections;
        ofUser.generation = state_.generation;
        // Closed connections are pruned on each admission so the list does not keep every
        // connection ever made.
        std::erase_if(admitted_, [](const auto& c) { return c.expired(); });
        admitted_.push_back(connection);
    }
    std::weak_ptr<HelperListenerDelegate> weakSelf = weak_from_this();
    // Once the delegate is gone there is nothing to flush through it, so the exit runs directly.
    auto exit = [weakSelf, exit = parts_.exit](int status) {
        if (auto self = weakSelf.lock())
            self->exitOnceRepliesAreOut(status);
        else
            exit(status);
    };
    // Reports from a service that outlives the delegate are dropped.
    auto wishKept = [weakSelf, user](std::optional<std::uint64_t> request, bool handedOver) {
        if (auto self = weakSelf.lock())
            self->wishKept(user, request, handedOver);
    };
    connection->setExportedObject(exportHelperXPC(std::make_shared<HelperXPCService>(
        parts_.blocker, user, parts_.staleness, parts_.blockingWork, std::move(exit), wishKept,
        parts_.peerLines)));
    // A connection closed after the delegate is destroyed is ignored rather than counted.
    connection->setInvalidationHandler([weakSelf, user] {
        if (auto self = weakSelf.lock()) {
            self->log_.debug("connection on " + self->parts_.socketPath + " of uid " +
                             std::to_string(user) + " closed");
            self->connectionLost(user);
        }
    });
    // Copies the logger and path, so it needs no delegate at all.
    connection->setInterruptionHandler([log = log_, path = parts_.socketPath] {
        log.debug("connection on " + path + " interrupted");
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
    // The shared flag lets only the first caller proceed, whether that is the flush-limit timer or
    // the last connection to flush.
    auto leave = [weakSelf, decided, status] {
        if (decided->exchange(true))
            return;
        if (auto self = weakSelf.lock())
            self->parts_.blockingWork([self, status] { self->exitUnlessBlocked(status); });
    };
    // Armed before looking at the connections and never called off, so the limit always holds; a
    // late firing just finds the flag already set.
    parts_.schedule(kExitFlushLimitSeconds, leave);
    if (live.empty()) {
        leave();
        return;
    }
    // With three live connections, the third whenFlushed callback brings the count to zero and
    // calls leave.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(live.size());
    for (const auto& c : live)
        c->whenFlushed([remaining, leave] {
            if (--*remaining == 0)
                leave();
        });
}

void HelperListenerDelegate::exitUnlessBlocked(int status) {
    // When the blocker reports a wanted block, exit has not run and the helper keeps going.
    if (!parts_.blocker->whileNothingIsWanted([&] { parts_.exit(status); }))
        log_.notice("a block was asked for before the update exit — staying until it is lifted");
}

// Runs on the main loop, after every request the connection brought was taken: the user's
// wish is known here as that connection left it.
void HelperListenerDelegate::connectionLost(std::uint32_t user) {
    const double delay = parts_.deadManDelaySeconds;
    std::optional<MovingDeadline::Timer> timer;
    bool mustLog = false;
    {
        std::lock_guard lock(stateMutex_);
        // The user's entry is erased once no connection is left and nothing is wanted, so users_
        // holds only users that still matter.
        --state_.connections;
        ++state_.generation;
        ConnectionState& ofUser = users_[user];
        --ofUser.connections;
        ofUser.generation = state_.generation;
        const ConnectionState now = ofUser;
        const bool wanted = parts_.blocker->wants(user);
        if (now.connections == 0 && !wanted)
            users_.erase(user);
        // No timer is needed while a connection remains or when the user wants nothing.
        if (now.connections > 0 || !wanted)
            return;
        // A check already pending takes this loss's deadline instead of a timer of its own.
        const double at = parts_.monotonicNow();
        // The pending check takes this loss's generation, so only the latest loss decides whether
        // it still applies.
        PendingCheck& pending = pendingChecks_[user];
        pending.generation = now.generation;
        timer = pending.deadline.moveTo(at + delay, at);
        mustLog = deadManNotices_.admit(std::to_string(user), at);
    }
    // Logging and scheduling happen after the lock is released.
    if (mustLog)
        log_.notice("last daemon connection dropped while blocked — dead-man check in " +
                    std::to_string(delay) + "s");
    if (timer)
        scheduleCheck(&HelperListenerDelegate::deadManCheck, user, *timer);
}

std::function<void()> HelperListenerDelegate::scheduleCheck(Check check, std::uint32_t user,
                                                            MovingDeadline::Timer timer) {
    std::weak_ptr<HelperListenerDelegate> weakSelf = weak_from_this();
    // The task holds only a weak pointer and the token, and calls the check through the
    // member-function pointer; the returned function is the scheduler's call-off.
    return parts_.schedule(timer.delay, [weakSelf, check, user, token = timer.token] {
        if (auto self = weakSelf.lock())
            ((*self).*check)(user, token);
    });
}

void HelperListenerDelegate::deadManCheck(std::uint32_t user, std::uint64_t token) {
    std::optional<MovingDeadline::Timer> next;
    bool mustApply = false;
    {
        // Decided under the state lock: a connection of the user admitted now comes after the
        // wish was dropped, and its request after the clearing in the blocker's queue.
        std::lock_guard lock(stateMutex_);
        // A loss that came after the timer was set makes the check wait for one delay after it.
        auto pending = pendingChecks_.find(user);
        // A timer that fires before a moved deadline gets back the rest in next: loss at 0,
        // another at 30, delay 60 — the timer firing at 60 waits 30 more.
        if (pending != pendingChecks_.end() &&
            pending->second.deadline.due(token, parts_.monotonicNow(), next)) {
            const std::int64_t generation = pending->second.generation;
            pendingChecks_.erase(pending);
            auto it = users_.find(user);
            // Skips the drop when the user is gone from users_, was admitted or lost again since
            // the loss that asked for the check, or has a connection open.
            if (it == users_.end() || it->second.generation != generation ||
                it->second.connections > 0)
                return;
            users_.erase(it);
            // Whether the clearing must be applied; that happens at 318, outside the state lock.
            mustApply =
                parts_.blocker->forget(user, [log = log_, delay = parts_.deadManDelaySeconds] {
                    log.error("no daemon connection for " + std::to_string(delay) +
                              "s while blocked — clearing sleep block");
                });
        }
    }
    if (next)
        scheduleCheck(&HelperListenerDelegate::deadManCheck, user, *next);
    else if (mustApply)
        parts_.blocker->applyQueued();
}

// Runs on the main loop, right after the request was taken.
void HelperListenerDelegate::wishKept(std::uint32_t user, std::optional<std::uint64_t> request,
                                      bool handedOver) {
    // A hand-over lasts the short grace; otherwise the wish lasts until the silence limit.
    const double lasts = handedOver ? parts_.handOverGraceSeconds : parts_.silenceLimitSeconds;
    std::lock_guard lock(stateMutex_);
    // A lifted wish, or an infinite limit, leaves no lease and no timer to wake for.
    if (!request || !std::isfinite(lasts)) {
        dropLeaseLocked(user);
        return;
    }
    Lease& lease = leases_[user];
    lease.request = *request;
    lease.handedOver = handedOver;
    // The old timer is called off, and the new token also makes one that cannot be stopped return
    // harmlessly in leaseCheck.
    if (lease.callOff)
        lease.callOff();
    lease.token = ++leaseTimers_;
    lease.callOff = scheduleCheck(&HelperListenerDelegate::leaseCheck, user,
                                  MovingDeadline::Timer{lasts, lease.token});
}

void HelperListenerDelegate::dropLeaseLocked(std::uint32_t user) {
    const auto lease = leases_.find(user);
    if (lease == leases_.end())
        return;
    if (lease->second.callOff)
        lease->second.callOff();
    leases_.erase(lease);
}

void HelperListenerDelegate::leaseCheck(std::uint32_t user, std::uint64_t token) {
    std::optional<bool> dropped;
    bool handedOver = false;
    {
        std::lock_guard lock(stateMutex_);
        auto lease = leases_.find(user);
        // A timer called off too late to stop it finds a newer one counting.
        if (lease == leases_.end() || lease->second.token != token)
            return;
        handedOver = lease->second.handedOver;
        const std::uint64_t request = lease->second.request;
        leases_.erase(lease);
        // Dropped only while the user has asked nothing since.
        dropped = parts_.blocker->expire(user, request, [log = log_] {
            log.error("nobody else wants the block — clearing sleep block");
        });
    }
    if (!dropped)
        return;
    // The message depends on whether the wish had been handed over.
    if (handedOver)
        parts_.peerLines->log(log_, LogLevel::notice, user,
                              "no daemon of uid " + std::to_string(user) +
                                  " took up the block handed over within " +
                                  seconds(parts_.handOverGraceSeconds) + " — dropping its wish");
    else
        parts_.peerLines->log(log_, LogLevel::error, user,
                              "no word from the daemon of uid " + std::to_string(user) + " for " +
                                  seconds(parts_.silenceLimitSeconds) +
                                  " while it wants the block (stopped or hung?) — dropping its "
                                  "wish");
    if (*dropped)
        parts_.blocker->applyQueued();
}

}  // namespace velantrix
