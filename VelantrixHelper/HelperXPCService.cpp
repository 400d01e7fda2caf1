#include "VelantrixHelper/HelperXPCService.hpp"

#include <utility>

#include "VelantrixHelper/HelperVersion.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// A failure that is not one of ours still reaches the daemon with a domain and a code.
constexpr std::string_view kHelperErrorDomain = "Velantrix.Helper";

}  // namespace

HelperXPCService::HelperXPCService(std::shared_ptr<SleepBlocker> blocker, std::uint32_t user,
                                   ExecutableStaleness staleness, Executor blockingWork, Exit exit,
                                   WishKept wishKept, std::shared_ptr<PeerLineLimit> peerLines)
    : blocker_(std::move(blocker)),
      staleness_(std::move(staleness)),
      blockingWork_(std::move(blockingWork)),
      exit_(std::move(exit)),
      wishKept_(std::move(wishKept)),
      peerLines_(std::move(peerLines)),
      user_(user),
      log_(std::string(VelantrixConstants::helperIdentifier), "HelperService") {}

void HelperXPCService::setSleepBlocked(bool blocked, BlockReply reply) {
    // A detail: the block's change, if any, is the blocker's line.
    log_.debug("the daemon of uid " + std::to_string(user_) +
               (blocked ? " wants the sleep block" : " no longer wants the sleep block") +
               (blocker_->wants(user_) == blocked ? " (as before)" : ""));
    request(blocked, false, std::move(reply));
}

void HelperXPCService::handOverSleepBlock(BlockReply reply) {
    logForPeer(peerLines_, log_, LogLevel::info, user_,
               "the daemon of uid " + std::to_string(user_) +
                   " exits and hands its sleep block over — it stays for a short grace, unless a "
                   "daemon of that user takes it up");
    request(true, true, std::move(reply));
}

void HelperXPCService::request(bool blocked, bool handedOver, BlockReply reply) {
    // The reply is handed over while the blocker is still held: the stale-executable exit that a
    // later look at the blocker decides on then waits for this reply too. It tells the state of
    // the machine, which another user's wish may keep blocked.
    const std::string asked = handedOver
                                  ? std::string("handOverSleepBlock")
                                  : std::string("setSleepBlocked(") + boolText(blocked) + ")";
    auto done = [self = shared_from_this(), asked, reply = std::move(reply)](
                    bool reached, std::exception_ptr failure) {
        std::optional<DomainError> error;
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const DomainError& e) {
            error = e;
        } catch (const std::exception& e) {
            error = DomainError(std::string(kHelperErrorDomain), -1, e.what());
        }
        if (error)
            logForPeer(self->peerLines_, self->log_, LogLevel::error, self->user_,
                       asked + " failed: " + error->description());
        reply(reached, std::move(error));
    };
    auto afterwards = [self = shared_from_this(), blocked] {
        if (!blocked)
            self->exitIfStale();
    };
    // Taken now, on the thread that reads the requests, so they count in the order they came.
    const bool mustApply =
        blocker_->request(user_, blocked, std::move(done), std::move(afterwards));
    if (wishKept_)
        wishKept_(blocked ? std::optional(blocker_->lastRequest(user_)) : std::nullopt, handedOver);
    if (mustApply)
        blockingWork_([blocker = blocker_] { blocker->applyQueued(); });
}

void HelperXPCService::sleepBlockedState(std::function<void(bool isBlocked)> reply) {
    blockingWork_([self = shared_from_this(), reply = std::move(reply)] {
        const bool blocked = self->blocker_->isBlocked();
        self->log_.debug(std::string("sleepBlockedState query -> ") + boolText(blocked));
        reply(blocked);
    });
}

void HelperXPCService::version(std::function<void(std::string version)> reply) {
    reply(HelperVersion::current());
    // The check waits for the blocker, which an apply may hold for a while. Version requests are
    // answered at once, so a peer may send them as fast as it can write: one check waits at a
    // time, and one that has started already is followed by a fresh one.
    if (staleCheckWaiting_.exchange(true))
        return;
    blockingWork_([self = shared_from_this()] {
        self->staleCheckWaiting_ = false;
        self->exitIfStale();
    });
}

void HelperXPCService::exitIfStale() {
    if (!staleness_.isStale())
        return;
    // A block another user asked for and that still waits for its apply counts as much as one
    // applied: the exit would drop it until the next helper and the daemon's retry.
    blocker_->whileNothingIsWanted([this] {
        log_.notice(
            "Helper binary replaced by an update — exiting so systemd relaunches the new helper");
        exit_(0);
    });
}

}  // namespace velantrix
