// What the coordinator does with the monitors' reports: process exits, idle releases and the
// session-wait policy's actions.
#include <type_traits>
#include <variant>

#include "VelantrixDaemon/daemon/Daemon.hpp"

namespace velantrix {

void Daemon::handleProcessExit(std::int32_t pid) {
    // The cause is set before the removal so that recordChange sees it, and it is set even when
    // the PID held nothing.
    lastReleaseCause_ = ReleaseCause::workComplete;
    const std::size_t removed = registry_.removeAll(pid);
    if (removed == 0)
        return;
    log_.info("Released " + std::to_string(removed) + " assertion(s) after PID " +
              std::to_string(pid) + " exited");
    recordChange(DaemonEvent::released);
}

void Daemon::handleIdleRelease(const std::vector<IdleReleaseEvaluator::Release>& releases) {
    std::vector<IdleReleaseEvaluator::Release::Reason> reasons;
    for (const auto& release : releases)
        reasons.push_back(release.reason);
    // One cause is derived from the reasons of the whole batch.
    lastReleaseCause_ = releaseCauseFromIdleReasons(reasons);
    std::size_t removed = 0;
    for (const auto& release : releases)
        if (registry_.remove(release.key))
            ++removed;
    if (removed > 0)
        recordChange(DaemonEvent::idleRelease);
}

// Actions are applied in order. Each release records its event at once, while every mark or expiry
// change is gathered into one recordChange with no event after the loop; done runs after all of
// it.
void Daemon::applySessionWaitActions(const std::vector<SessionWaitEvaluator::Action>& actions,
                                     Done done) {
    bool marksOrExpiriesChanged = false;
    for (const auto& action : actions) {
        std::visit(
            [&](const auto& step) {
                using Step = std::decay_t<decltype(step)>;
                if constexpr (std::is_same_v<Step, SessionWaitEvaluator::SetWaitingFor>) {
                    registry_.setWaitingFor(step.key, step.label);
                    marksOrExpiriesChanged = true;
                } else if constexpr (std::is_same_v<Step, SessionWaitEvaluator::Park>) {
                    registry_.setExpiry(step.key, step.expiresAt);
                    marksOrExpiriesChanged = true;
                } else if constexpr (std::is_same_v<Step, SessionWaitEvaluator::Restore>) {
                    registry_.setExpiry(step.key, step.expiry);
                    marksOrExpiriesChanged = true;
                } else if constexpr (std::is_same_v<Step, SessionWaitEvaluator::Release>) {
                    lastReleaseCause_ = ReleaseCause::holdExpired;
                    if (registry_.remove(step.key))
                        recordChange(DaemonEvent::released);
                } else {
                    acquireNow(step.assertion);
                }
            },
            action);
    }
    if (marksOrExpiriesChanged)
        recordChange(std::nullopt);
    if (done)
        done();
}

}  // namespace velantrix
