#include "shared/policy/SleepBlockPolicy.hpp"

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
        idle_->ensureIdleAssertion();
        clamshell_->setDisableSleep(true);
        isBlocked_ = true;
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
