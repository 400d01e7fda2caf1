#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VelantrixDaemon/daemon/DaemonOperations.hpp"

namespace velantrix::testing {

// A coordinator for testing the servers: records what it is asked and answers at once with what
// the test set, or, while answers are held, when the test says (like an operation that waits for
// the helper). May be inspected from another thread than the one that calls it.
class FakeDaemonOperations final : public DaemonOperations {
  public:
    struct HoldRequest {
        std::optional<std::string> reason;
        std::optional<double> ttlSeconds;
        std::optional<std::int32_t> pid;
        std::optional<std::string> tool;
        bool display = false;
    };

    // What the next calls answer.
    void setStatus(DaemonStatus status);
    void setAcquireResult(AcquireResult result);
    void setHoldResult(HoldResult result);
    void setHeldKeys(std::set<std::string> keys);
    void setAwaySummary(std::optional<AwaySummary> summary);
    void setSleepBlockWarning(std::optional<std::string> warning);
    void setAnotherUserKeepsAwake(bool keeps);
    void setDisplayHoldWarning(std::optional<std::string> warning);
    // While on, completions wait until answerHeld() runs them (on the calling thread).
    void holdAnswers(bool on);
    void answerHeld();
    std::size_t heldAnswers() const;
    // The next call of any operation throws std::runtime_error with this text, as a coordinator
    // with a fault would, before answering or recording anything.
    void throwOnNextCall(std::string what);
    // Runs in every relaunchIfBinaryReplaced(), as the exit of a replaced daemon would.
    void setRelaunchAction(std::function<void()> action);

    std::vector<Assertion> acquired() const;
    std::vector<HoldRequest> holds() const;
    std::vector<std::string> releasedKeys() const;
    std::vector<bool> pauses() const;
    int releaseAllCount() const;
    int reloadCount() const;
    int relaunchChecks() const;
    int statusRequests() const;

    void acquire(Assertion assertion, Completion<AcquireResult> done) override;
    void placeHold(std::optional<std::string> reason, std::optional<double> ttlSeconds,
                   std::optional<std::int32_t> pid, std::optional<std::string> tool, bool display,
                   Completion<HoldResult> done) override;
    void releaseAssertion(std::string key, Completion<bool> done) override;
    void forceReleaseAll(Done done) override;
    void setPaused(bool paused, Done done) override;
    void currentStatus(Completion<DaemonStatus> done) override;
    std::optional<AwaySummary> consumeAwaySummary() override;
    void reloadSettings() override;
    void relaunchIfBinaryReplaced() override;
    std::size_t assertionCount() const override;
    std::optional<std::string> sleepBlockWarning() const override;
    bool anotherUserKeepsAwake() const override;
    std::optional<std::string> displayHoldWarning() const override;

  private:
    // Runs the completion now, or keeps it while answers are held.
    void answer(std::function<void()> completion);
    void throwIfAsked();

    mutable std::mutex mutex_;
    bool holding_ = false;
    std::vector<std::function<void()>> held_;
    int statusRequests_ = 0;
    std::optional<std::string> throwNext_;
    std::function<void()> relaunchAction_;
    DaemonStatus status_;
    AcquireResult acquireResult_ = AcquireResult::accepted();
    HoldResult holdResult_ = HoldResult::placed("hold:0000abcd", 3600, 1);
    std::set<std::string> heldKeys_;
    std::optional<std::string> sleepBlockWarning_;
    bool anotherUserKeepsAwake_ = false;
    std::optional<std::string> displayHoldWarning_;
    std::optional<AwaySummary> awaySummary_;
    std::vector<Assertion> acquired_;
    std::vector<HoldRequest> holds_;
    std::vector<std::string> released_;
    std::vector<bool> pauses_;
    int releaseAll_ = 0;
    int reloads_ = 0;
    int relaunchChecks_ = 0;
};

}  // namespace velantrix::testing
