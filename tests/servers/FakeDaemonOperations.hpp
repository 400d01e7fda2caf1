#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VelantrixDaemon/daemon/DaemonOperations.hpp"

namespace velantrix::testing {

// The coordinator as the servers see it: records every call and answers with the results a test
// set. With `holdAnswers` on, completions wait in `pending` until the test runs them, like an
// operation that waits for the helper.
class FakeDaemonOperations final : public DaemonOperations {
  public:
    // The arguments of one placeHold call, kept in the order they were passed.
    struct HoldCall {
        std::optional<std::string> reason;
        std::optional<double> ttlSeconds;
        std::optional<std::int32_t> pid;
        std::optional<std::string> tool;
        bool display = false;
    };

    AcquireResult acquireResult = AcquireResult::accepted();
    HoldResult holdResult = HoldResult::placed("hold:0a1b2c3d", 3600, 1);
    bool releaseFinds = true;
    DaemonStatus status;
    // What assertionCount() answers; releaseAll sets it to 0.
    std::size_t count = 0;
    // Checked in answer() on each call, so turning it off later does not run completions already
    // queued.
    bool holdAnswers = false;

    std::vector<Assertion> acquired;
    std::vector<HoldCall> holds;
    std::vector<std::string> released;
    int releaseAllCalls = 0;
    int statusCalls = 0;
    std::vector<std::function<void()>> pending;

    // Runs the completions held back so far.
    void answerPending() {
        // Clearing the moved-from vector leaves pending empty. Any completion queued while this
        // batch runs waits for the next call instead of joining this loop.
        auto answers = std::move(pending);
        pending.clear();
        for (auto& answer : answers)
            answer();
    }
    // Counts recorded calls only. For example, two acquires, one hold and one releaseAll give 4.
    // setPaused adds nothing.
    int calls() const {
        return static_cast<int>(acquired.size() + holds.size() + released.size()) +
               releaseAllCalls + statusCalls;
    }

    void acquire(Assertion assertion, Completion<AcquireResult> done) override {
        acquired.push_back(std::move(assertion));
        answer([this, done = std::move(done)] { done(acquireResult); });
    }
    void placeHold(std::optional<std::string> reason, std::optional<double> ttlSeconds,
                   std::optional<std::int32_t> pid, std::optional<std::string> tool, bool display,
                   Completion<HoldResult> done) override {
        holds.push_back({std::move(reason), ttlSeconds, pid, std::move(tool), display});
        answer([this, done = std::move(done)] { done(holdResult); });
    }
    void releaseAssertion(std::string key, Completion<bool> done) override {
        released.push_back(std::move(key));
        answer([this, done = std::move(done)] { done(releaseFinds); });
    }
    void forceReleaseAll(Done done) override {
        ++releaseAllCalls;
        answer([this, done = std::move(done)] {
            // The reset happens when the completion runs, so while it is held, assertionCount()
            // still reports the old count.
            count = 0;
            done();
        });
    }
    // Neither recorded nor counted in calls(), but still held like the others.
    void setPaused(bool, Done done) override { answer(std::move(done)); }
    void currentStatus(Completion<DaemonStatus> done) override {
        ++statusCalls;
        answer([this, done = std::move(done)] { done(status); });
    }
    std::optional<AwaySummary> consumeAwaySummary() override { return std::nullopt; }
    void reloadSettings() override {}
    void relaunchIfBinaryReplaced() override {}
    std::size_t assertionCount() const override { return count; }

  private:
    void answer(std::function<void()> completion) {
        if (holdAnswers)
            pending.push_back(std::move(completion));
        else
            completion();
    }
};

}  // namespace velantrix::testing
