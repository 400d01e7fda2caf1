#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Logger.hpp"
#include "platform/SleepInhibitor.hpp"
#include "shared/policy/SleepBlockPolicy.hpp"

namespace velantrix {

// The idle-sleep switch: a logind "sleep:idle" inhibitor lock held as a descriptor. A failure
// to take it is logged, never thrown.
class LogindIdleAssertion final : public IdleSleepAsserting {
  public:
    explicit LogindIdleAssertion(std::shared_ptr<SleepInhibitor> inhibitor);
    // Lets go of a lock still held, saying so in the log.
    ~LogindIdleAssertion() override;
    LogindIdleAssertion(const LogindIdleAssertion&) = delete;
    LogindIdleAssertion& operator=(const LogindIdleAssertion&) = delete;
    bool hasIdleAssertion() const override { return lock_.held(); }
    void ensureIdleAssertion() override;
    void releaseIdleAssertion() override;

  private:
    std::shared_ptr<SleepInhibitor> inhibitor_;
    InhibitorLock lock_;
    Logger log_;
};

// The closed-lid switch: a logind "handle-lid-switch" inhibitor lock, so closing the lid does
// not suspend. Switching on again takes a fresh lock before the old one is handed back, so a
// resend shows whether logind still grants it while the block never lapses. Failures are thrown
// as DomainError with the domain "Velantrix.Helper.SleepBlocker", the errno value as code and
// logind's reason as text.
class LogindClamshellControl final : public ClamshellSleepControlling {
  public:
    explicit LogindClamshellControl(std::shared_ptr<SleepInhibitor> inhibitor);
    void setDisableSleep(bool disable) override;

  private:
    std::shared_ptr<SleepInhibitor> inhibitor_;
    InhibitorLock lock_;
    Logger log_;
};

// The helper's one owner of the system sleep block. It puts one lock around the sleep-block
// policy, so every change of the block (a client's request, the clearing after the last client
// went away, SIGTERM) happens one at a time; callers queue behind an apply in progress.
class SleepBlocker {
  public:
    // Builds the policy over the two switches; that clears any closed-lid block left behind by
    // an earlier run (failures ignored). Blocks the calling thread while the switch runs.
    SleepBlocker(std::shared_ptr<IdleSleepAsserting> idle,
                 std::shared_ptr<ClamshellSleepControlling> clamshell);

    // The helper's blocker: both switches as logind inhibitor locks through the inhibitor (the
    // system bus's logind when none is given). Without a bus it still builds; blocking then
    // fails with the bus error.
    static std::shared_ptr<SleepBlocker> makeLogind(
        std::shared_ptr<SleepInhibitor> inhibitor = nullptr);

    SleepBlocker(const SleepBlocker&) = delete;
    SleepBlocker& operator=(const SleepBlocker&) = delete;

    // Whether the last successful request was to block. Waits for an apply in progress.
    bool isBlocked() const;
    // Whether anything is held: the block, or the idle lock a block that failed half-way left
    // behind. Waits for an apply in progress.
    bool holdsAnything() const;

    // Applies the wish under the lock, both switches every time (no shortcut when the wish
    // equals the current state). Throws what the policy throws: only a closed-lid failure while
    // blocking; isBlocked then keeps its previous value.
    void set(bool blocked);

    // Applies the wish like set(), then, still under the lock, hands done the state reached and
    // the failure, if any (instead of throwing it). What done sends (a reply) is thus on its way
    // before anyone who asks the blocker afterwards sees the new state. done must not call back
    // into the blocker.
    using Applied = std::function<void(bool isBlocked, std::exception_ptr failure)>;
    void set(bool blocked, const Applied& done);

    // A request that may wait its turn: requests that arrive while an apply is in progress
    // coalesce, and the next apply carries only the latest wish. Every request's done runs once,
    // under the lock like set()'s, with the state that apply reached; then, after the lock is
    // released, its afterwards (when given). The apply runs on the thread of a request that
    // found the blocker free, which also takes the requests that queue meanwhile.
    void setLatest(bool blocked, Applied done, std::function<void()> afterwards = {});

    // Runs f under the blocker's lock with the current state: no request is applied while f
    // runs. f must not call back into the blocker.
    void whileLocked(const std::function<void(bool isBlocked)>& f) const;

    // Runs condition under the blocker's lock and, when it returns true, lifts the block (and
    // whatever else is held) under
    // that same lock (exactly as set(false)). No request can slip in between the test and the
    // clearing, so a client that blocked meanwhile keeps its block as long as the condition
    // sees it. Returns whether the block was lifted. condition must not call back into the
    // blocker (the lock is not recursive); an exception from it propagates and nothing is
    // cleared.
    bool clearIf(const std::function<bool()>& condition);

  private:
    void applyLocked(bool blocked);

    struct Waiting {
        Applied done;
        std::function<void()> afterwards;
    };

    Logger log_;
    mutable std::mutex mutex_;
    std::shared_ptr<IdleSleepAsserting> idle_;  // the policy's own; read under mutex_
    SleepBlockPolicy policy_;                   // reached only while mutex_ is held

    std::mutex queueMutex_;  // never held while waiting for mutex_
    std::optional<bool> latestWish_;
    std::vector<Waiting> waiting_;
    bool applying_ = false;
};

}  // namespace velantrix
