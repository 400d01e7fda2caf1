#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/policy/SleepBlockPolicy.hpp"

namespace velantrix::testing {

// One journal shared by both fakes, so tests can check the order of calls across the switches.
class SwitchJournal {
  public:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Records "ensure" / "release"; holds at most one assertion, like the real one. An ensure throws
// failure (when set) after recording, holding nothing new.
class RecordingIdleAssertion final : public IdleSleepAsserting {
  public:
    explicit RecordingIdleAssertion(std::shared_ptr<SwitchJournal> journal)
        : journal_(std::move(journal)) {}
    bool hasIdleAssertion() const override { return held_; }
    void ensureIdleAssertion() override {
        journal_->record("ensure");
        if (failWith)
            std::rethrow_exception(failWith);
        held_ = true;
    }
    void releaseIdleAssertion() override {
        journal_->record("release");
        held_ = false;
    }

    std::exception_ptr failWith;

  private:
    std::shared_ptr<SwitchJournal> journal_;
    bool held_ = false;
};

// Records "disableSleep(1)" / "disableSleep(0)"; throws failure (when set) after recording.
class RecordingClamshell final : public ClamshellSleepControlling {
  public:
    explicit RecordingClamshell(std::shared_ptr<SwitchJournal> journal)
        : journal_(std::move(journal)) {}
    void setDisableSleep(bool disable) override {
        journal_->record(disable ? "disableSleep(1)" : "disableSleep(0)");
        if (failWith)
            std::rethrow_exception(failWith);
        disabled = disable;
    }

    std::exception_ptr failWith;
    bool disabled = false;

  private:
    std::shared_ptr<SwitchJournal> journal_;
};

// A closed-lid switch that can be made to wait, so a test can hold an apply in progress.
class GatedClamshell final : public ClamshellSleepControlling {
  public:
    void setDisableSleep(bool disable) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !closed_; });
        if (disable && failWith)
            std::rethrow_exception(failWith);
        disabled = disable;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }
    void waitEntered(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= n; });
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    std::atomic<bool> disabled{false};
    // Thrown by a request to disable closed-lid sleep, when set.
    std::exception_ptr failWith;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    int entered_ = 0;
};

}  // namespace velantrix::testing
