/*
 * Stands in for the daemon coordinator in server tests: each non-const operation first checks for
 * a one-time armed exception, then records its arguments or bumps a counter under the single
 * mutex, and hands its completion to answer(). answer() runs the completion at once, or parks it
 * while holdAnswers(true) is on until answerHeld() runs it. The results of acquire, placeHold and
 * currentStatus are copied at call time, so a later set call does not change an answer already
 * parked. The inspectors return copies taken under the same lock, so a test thread can read them
 * while a server thread calls in.
 */
#include "tests/support/FakeDaemonOperations.hpp"

#include <stdexcept>
#include <utility>

namespace velantrix::testing {

void FakeDaemonOperations::setStatus(DaemonStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
}

void FakeDaemonOperations::setAcquireResult(AcquireResult result) {
    std::lock_guard lock(mutex_);
    acquireResult_ = std::move(result);
}

void FakeDaemonOperations::setHoldResult(HoldResult result) {
    std::lock_guard lock(mutex_);
    holdResult_ = std::move(result);
}

void FakeDaemonOperations::setHeldKeys(std::set<std::string> keys) {
    std::lock_guard lock(mutex_);
    heldKeys_ = std::move(keys);
}

void FakeDaemonOperations::setAwaySummary(std::optional<AwaySummary> summary) {
    std::lock_guard lock(mutex_);
    awaySummary_ = std::move(summary);
}

void FakeDaemonOperations::holdAnswers(bool on) {
    std::lock_guard lock(mutex_);
    holding_ = on;
}

// Swaps the parked completions out under the lock and runs them, in call order, after releasing
// it. A completion may then call back into this object, even start a new operation, without
// deadlocking. Anything parked during the run waits for the next answerHeld().
void FakeDaemonOperations::answerHeld() {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lock(mutex_);
        answers.swap(held_);
    }
    for (auto& completion : answers)
        completion();
}

std::size_t FakeDaemonOperations::heldAnswers() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

// Only the holding_ check and the push happen under the lock; a completion run now is called
// outside it, because completions may re-enter the object.
void FakeDaemonOperations::answer(std::function<void()> completion) {
    {
        std::lock_guard lock(mutex_);
        if (holding_) {
            held_.push_back(std::move(completion));
            return;
        }
    }
    completion();
}

void FakeDaemonOperations::throwOnNextCall(std::string what) {
    std::lock_guard lock(mutex_);
    throwNext_ = std::move(what);
}

void FakeDaemonOperations::setRelaunchAction(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    relaunchAction_ = std::move(action);
}

// std::exchange clears the armed text, so only one call throws. Callers invoke this first, so a
// throwing call records nothing and never reaches its completion.
void FakeDaemonOperations::throwIfAsked() {
    std::optional<std::string> what;
    {
        std::lock_guard lock(mutex_);
        what = std::exchange(throwNext_, std::nullopt);
    }
    if (what)
        throw std::runtime_error(*what);
}

std::vector<Assertion> FakeDaemonOperations::acquired() const {
    std::lock_guard lock(mutex_);
    return acquired_;
}

std::vector<FakeDaemonOperations::HoldRequest> FakeDaemonOperations::holds() const {
    std::lock_guard lock(mutex_);
    return holds_;
}

std::vector<std::string> FakeDaemonOperations::releasedKeys() const {
    std::lock_guard lock(mutex_);
    return released_;
}

std::vector<bool> FakeDaemonOperations::pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

int FakeDaemonOperations::releaseAllCount() const {
    std::lock_guard lock(mutex_);
    return releaseAll_;
}

int FakeDaemonOperations::reloadCount() const {
    std::lock_guard lock(mutex_);
    return reloads_;
}

int FakeDaemonOperations::relaunchChecks() const {
    std::lock_guard lock(mutex_);
    return relaunchChecks_;
}

int FakeDaemonOperations::statusRequests() const {
    std::lock_guard lock(mutex_);
    return statusRequests_;
}

// The key enters heldKeys_ at call time, not when answered, so assertionCount() counts it even
// while the answer is parked; a key already held leaves the count unchanged.
void FakeDaemonOperations::acquire(Assertion assertion, Completion<AcquireResult> done) {
    throwIfAsked();
    AcquireResult result;
    {
        std::lock_guard lock(mutex_);
        heldKeys_.insert(assertion.key);
        acquired_.push_back(std::move(assertion));
        result = acquireResult_;
    }
    answer([result, done = std::move(done)] { done(result); });
}

void FakeDaemonOperations::placeHold(std::optional<std::string> reason,
                                     std::optional<double> ttlSeconds,
                                     std::optional<std::int32_t> pid,
                                     std::optional<std::string> tool, bool display,
                                     Completion<HoldResult> done) {
    throwIfAsked();
    HoldResult result;
    {
        std::lock_guard lock(mutex_);
        holds_.push_back({std::move(reason), ttlSeconds, pid, std::move(tool), display});
        result = holdResult_;
    }
    answer([result, done = std::move(done)] { done(result); });
}

// Every key is recorded, held or not, and the answer says whether it was held. With heldKeys
// {"a"}, releasing "a" twice answers true then false, and releasedKeys() is {"a","a"}.
void FakeDaemonOperations::releaseAssertion(std::string key, Completion<bool> done) {
    throwIfAsked();
    bool existed = false;
    {
        std::lock_guard lock(mutex_);
        existed = heldKeys_.erase(key) > 0;
        released_.push_back(std::move(key));
    }
    answer([existed, done = std::move(done)] { done(existed); });
}

// The count rises at call time, but the keys are cleared only when the answer runs, so while
// answers are held assertionCount() still reports the old keys. The completion captures this, so
// the object must outlive any parked answer.
void FakeDaemonOperations::forceReleaseAll(Done done) {
    throwIfAsked();
    {
        std::lock_guard lock(mutex_);
        ++releaseAll_;
    }
    answer([this, done = std::move(done)] {
        {
            std::lock_guard lock(mutex_);
            heldKeys_.clear();
        }
        done();
    });
}

void FakeDaemonOperations::setPaused(bool paused, Done done) {
    throwIfAsked();
    {
        std::lock_guard lock(mutex_);
        pauses_.push_back(paused);
    }
    answer(std::move(done));
}

// Copying the status and counting the request here means a setStatus() after the call leaves a
// parked answer unchanged.
void FakeDaemonOperations::currentStatus(Completion<DaemonStatus> done) {
    throwIfAsked();
    DaemonStatus status;
    {
        std::lock_guard lock(mutex_);
        status = status_;
        ++statusRequests_;
    }
    answer([status = std::move(status), done = std::move(done)] { done(status); });
}

// The exchange leaves nullopt, so a second call returns nothing until setAwaySummary() is called
// again.
std::optional<AwaySummary> FakeDaemonOperations::consumeAwaySummary() {
    throwIfAsked();
    std::lock_guard lock(mutex_);
    return std::exchange(awaySummary_, std::nullopt);
}

void FakeDaemonOperations::reloadSettings() {
    throwIfAsked();
    std::lock_guard lock(mutex_);
    ++reloads_;
}

// The action is copied under the lock and run outside it, so it may call back into this object;
// the check is counted even when no action is set.
void FakeDaemonOperations::relaunchIfBinaryReplaced() {
    throwIfAsked();
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        ++relaunchChecks_;
        action = relaunchAction_;
    }
    if (action)
        action();
}

void FakeDaemonOperations::setSleepBlockWarning(std::optional<std::string> warning) {
    std::lock_guard lock(mutex_);
    sleepBlockWarning_ = std::move(warning);
}

std::optional<std::string> FakeDaemonOperations::sleepBlockWarning() const {
    std::lock_guard lock(mutex_);
    return sleepBlockWarning_;
}

void FakeDaemonOperations::setAnotherUserKeepsAwake(bool keeps) {
    std::lock_guard lock(mutex_);
    anotherUserKeepsAwake_ = keeps;
}

bool FakeDaemonOperations::anotherUserKeepsAwake() const {
    std::lock_guard lock(mutex_);
    return anotherUserKeepsAwake_;
}

void FakeDaemonOperations::setDisplayHoldWarning(std::optional<std::string> warning) {
    std::lock_guard lock(mutex_);
    displayHoldWarning_ = std::move(warning);
}

std::optional<std::string> FakeDaemonOperations::displayHoldWarning() const {
    std::lock_guard lock(mutex_);
    return displayHoldWarning_;
}

// Keys preset by setHeldKeys(), plus acquired ones, minus released ones; none once a forced
// release has been answered.
std::size_t FakeDaemonOperations::assertionCount() const {
    std::lock_guard lock(mutex_);
    return heldKeys_.size();
}

}  // namespace velantrix::testing
