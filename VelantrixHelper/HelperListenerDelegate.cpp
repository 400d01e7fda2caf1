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
    log_.error("rejected XPC connection (pid " + std::to_string(peer.pid()) +
               ") — caller failed code-signing check");
    return false;
}

bool HelperListenerDelegate::admit(const std::shared_ptr<IpcConnection>& connection) {
    const auto pid = connection->peer().pid();
    log_.notice("accepted XPC connection from pid " + std::to_string(pid));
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
            self->log_.notice("XPC connection invalidated");
            self->connectionLost();
        }
    });
    connection->setInterruptionHandler([log = log_] { log.notice("XPC connection interrupted"); });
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
    if (live.empty()) {
        parts_.exit(status);
        return;
    }
    auto remaining = std::make_shared<std::atomic<std::size_t>>(live.size());
    for (const auto& c : live)
        c->whenFlushed([remaining, exit = parts_.exit, status] {
            if (--*remaining == 0)
                exit(status);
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
