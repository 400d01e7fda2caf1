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

HelperXPCService::HelperXPCService(std::shared_ptr<SleepBlocker> blocker,
                                   ExecutableStaleness staleness, Executor blockingWork, Exit exit,
                                   std::function<void()> blockApplied)
    : blocker_(std::move(blocker)),
      staleness_(std::move(staleness)),
      blockingWork_(std::move(blockingWork)),
      exit_(std::move(exit)),
      blockApplied_(std::move(blockApplied)),
      log_(std::string(VelantrixConstants::helperIdentifier), "XPCService") {}

void HelperXPCService::setSleepBlocked(
    bool blocked, std::function<void(bool isBlocked, std::optional<DomainError> error)> reply) {
    log_.notice(std::string("setSleepBlocked(") + boolText(blocked) + ") received from daemon");
    blockingWork_([self = shared_from_this(), blocked, reply = std::move(reply)] {
        // Requests that wait for the blocker meanwhile coalesce: only the latest wish is
        // applied, and each of them is answered with the state it reached.
        // The reply is handed over while the blocker is still held: the stale-executable exit
        // that a later look at the blocker decides on then waits for this reply too.
        auto done = [self, blocked, reply](bool reached, std::exception_ptr failure) {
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
                self->log_.error(std::string("setSleepBlocked(") + boolText(blocked) +
                                 ") failed: " + error->description());
            reply(reached, std::move(error));
        };
        // Even a block that failed may have left the idle lock held: the dead-man check
        // looks after that too.
        auto afterwards = [self, blocked] {
            if (blocked && self->blockApplied_)
                self->blockApplied_();
            if (!blocked)
                self->exitIfStale();
        };
        self->blocker_->setLatest(blocked, std::move(done), std::move(afterwards));
    });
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
    // The check waits for the blocker, which an apply may hold for a while.
    blockingWork_([self = shared_from_this()] { self->exitIfStale(); });
}

void HelperXPCService::exitIfStale() {
    if (!staleness_.isStale())
        return;
    if (blocker_->isBlocked())
        return;
    log_.notice(
        "Helper binary replaced by an update — exiting so systemd relaunches the new helper");
    exit_(0);
}

}  // namespace velantrix
