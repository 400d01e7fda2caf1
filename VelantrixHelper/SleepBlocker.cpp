#include "VelantrixHelper/SleepBlocker.hpp"

#include <string>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

const char* boolText(bool value) {
    return value ? "true" : "false";
}

SleepBlockPolicy makePolicy(const Logger& log, std::shared_ptr<IdleSleepAsserting> idle,
                            std::shared_ptr<ClamshellSleepControlling> clamshell) {
    log.notice("init — clearing any stale disablesleep state from a prior instance");
    return SleepBlockPolicy(std::move(idle), std::move(clamshell));
}

}  // namespace

SleepBlocker::SleepBlocker(std::shared_ptr<IdleSleepAsserting> idle,
                           std::shared_ptr<ClamshellSleepControlling> clamshell)
    : log_(std::string(VelantrixConstants::helperIdentifier), "SleepBlocker"),
      policy_(makePolicy(log_, std::move(idle), std::move(clamshell))) {}

bool SleepBlocker::isBlocked() const {
    std::lock_guard lock(mutex_);
    return policy_.isBlocked();
}

void SleepBlocker::set(bool blocked) {
    std::lock_guard lock(mutex_);
    applyLocked(blocked);
}

bool SleepBlocker::clearIf(const std::function<bool()>& condition) {
    std::lock_guard lock(mutex_);
    if (!condition())
        return false;
    applyLocked(false);
    return true;
}

void SleepBlocker::applyLocked(bool blocked) {
    const bool previous = policy_.isBlocked();
    log_.notice(std::string("set(blocked: ") + boolText(blocked) + ") — was " + boolText(previous));
    policy_.set(blocked);
    log_.notice(std::string("set complete — isBlocked=") + boolText(policy_.isBlocked()));
}

}  // namespace velantrix
