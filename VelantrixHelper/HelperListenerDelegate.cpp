#include "VelantrixHelper/HelperListenerDelegate.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "shared/model/CallerVerifier.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

HelperListenerDelegate::HelperListenerDelegate(Parts parts)
    : log_(std::string(VelantrixConstants::helperIdentifier), "Listener"),
      parts_(std::move(parts)) {}

HelperListenerDelegate::ConnectionState HelperListenerDelegate::connectionState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

bool HelperListenerDelegate::shouldAccept(const std::shared_ptr<IpcConnection>& connection) {
    return verify(connection->peer()) && admit(connection);
}

bool HelperListenerDelegate::verify(const PeerProcess& peer) const {
    if (CallerVerifier::isTrusted(*parts_.identities, peer))
        return true;
    log_.error("rejected connection on " + parts_.socketPath + " (pid " +
               std::to_string(peer.pid()) + ") — caller failed code-signing check");
    return false;
}

bool HelperListenerDelegate::admit(const std::shared_ptr<IpcConnection>& connection) {
    const auto pid = connection->peer().pid();
    log_.notice("accepted connection on " + parts_.socketPath + " from pid " + std::to_string(pid));
    {
        std::lock_guard lock(stateMutex_);
        ++state_.connections;
        ++state_.generation;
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
    auto blockApplied = [weakSelf] {
        if (auto self = weakSelf.lock())
            self->blockApplied();
    };
    connection->setExportedObject(exportHelperXPC(
        std::make_shared<HelperXPCService>(parts_.blocker, parts_.staleness, parts_.blockingWork,
                                           std::move(exit), std::move(blockApplied))));
    connection->setInvalidationHandler([weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->log_.notice("connection on " + self->parts_.socketPath + " invalidated");
            self->connectionLost();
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
    parts_.blocker->whileLocked([&](bool blocked) {
        if (blocked) {
            log_.notice("a block was applied before the update exit — staying until it is lifted");
            return;
        }
        parts_.exit(status);
    });
}

void HelperListenerDelegate::connectionLost() {
    ConnectionState now;
    {
        std::lock_guard lock(stateMutex_);
        --state_.connections;
        ++state_.generation;
        now = state_;
    }
    if (now.connections > 0)
        return;
    // Asking the blocker may wait for an apply in progress: not on the main loop.
    std::weak_ptr<HelperListenerDelegate> weakSelf = weak_from_this();
    parts_.blockingWork([weakSelf, generation = now.generation] {
        auto self = weakSelf.lock();
        if (!self || !self->parts_.blocker->holdsAnything())
            return;
        self->scheduleDeadManCheck(generation);
    });
}

void HelperListenerDelegate::blockApplied() {
    // Still connected: a later loss looks at the block itself.
    const ConnectionState now = connectionState();
    if (now.connections > 0)
        return;
    // The loss may have been looked at before this block was on.
    scheduleDeadManCheck(now.generation);
}

void HelperListenerDelegate::scheduleDeadManCheck(std::int64_t generation) {
    {
        std::lock_guard lock(stateMutex_);
        if (scheduledGeneration_ == generation)
            return;
        scheduledGeneration_ = generation;
    }
    const double delay = parts_.deadManDelaySeconds;
    log_.notice("last daemon connection dropped while blocked — dead-man check in " +
                std::to_string(delay) + "s");
    std::weak_ptr<HelperListenerDelegate> weakSelf = weak_from_this();
    parts_.schedule(delay, [weakSelf, generation] {
        if (auto s = weakSelf.lock())
            s->deadManCheck(generation);
    });
}

void HelperListenerDelegate::deadManCheck(std::int64_t generation) {
    if (!parts_.blocker->holdsAnything())
        return;
    // Tested under the blocker's lock: no request can slip in between the test and the clearing.
    try {
        parts_.blocker->clearIf([&] {
            ConnectionState now = connectionState();
            if (now.generation != generation || now.connections >= 1)
                return false;
            log_.error("no daemon connection for " + std::to_string(parts_.deadManDelaySeconds) +
                       "s while blocked — clearing sleep block");
            return true;
        });
    } catch (const std::exception&) {
        // Clearing never throws by the policy; anything else is dropped like its failures.
    }
}

}  // namespace velantrix
