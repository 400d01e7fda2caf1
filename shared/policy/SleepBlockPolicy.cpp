#include "shared/policy/SleepBlockPolicy.hpp"

#include <exception>
#include <utility>

namespace velantrix {

SleepBlockPolicy::SleepBlockPolicy(std::shared_ptr<IdleSleepAsserting> idle,
                                   std::shared_ptr<ClamshellSleepControlling> clamshell)
    : idle_(std::move(idle)), clamshell_(std::move(clamshell)) {
    try {
        clamshell_->setDisableSleep(false);
    } catch (...) {
        // A stale block that cannot be lifted now is retried by the next unblock.
    }
}

void SleepBlockPolicy::set(bool blocked) {
    if (blocked) {
        // The closed-lid switch goes on even when the idle one fails: each holds off a sleep of
        // its own.
        std::exception_ptr idleFailure;
        try {
            idle_->ensureIdleAssertion();
        } catch (...) {
            idleFailure = std::current_exception();
        }
        clamshell_->setDisableSleep(true);
        isBlocked_ = true;
        if (idleFailure)
            std::rethrow_exception(idleFailure);
        return;
    }
    idle_->releaseIdleAssertion();
    try {
        clamshell_->setDisableSleep(false);
    } catch (...) {
        // Unblocking always succeeds as far as the caller is concerned.
    }
    isBlocked_ = false;
}

}  // namespace velantrix
