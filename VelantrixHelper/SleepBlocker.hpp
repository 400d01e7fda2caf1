#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Logger.hpp"
#include "platform/PeerLineLimit.hpp"
#include "platform/SleepInhibitor.hpp"
#include "shared/policy/SleepBlockPolicy.hpp"

namespace velantrix {

// The idle-sleep switch: a logind "sleep:idle" inhibitor lock held as a descriptor. Whether it
// is held is asked of logind's list of this process's locks: one logind no longer lists (it
// restarted) is taken again, the fresh one before the old is handed back. A failure to take it is
// logged and thrown as DomainError, as the closed-lid switch's are.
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
    bool listedByLogind() const;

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
// policy, so every change of the block (a client's request, the clearing after a user's last
// client went away, SIGTERM) happens one at a time; callers queue behind an apply in progress.
//
// Every user (a peer uid) has a wish of their own, and the block is on while any user wants it:
// one user lifting their wish leaves another's block in place. Requests are taken in the order
// they arrive and applied in that order, each with the machine's wish that followed from it, so
// whatever the threads do, the block ends as the last request left it.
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

    // Whether the last successful apply was to block. Waits for an apply in progress.
    bool isBlocked() const;
    // Whether anything is held: the block, or the idle lock a block that failed half-way left
    // behind. Waits for an apply in progress.
    bool holdsAnything() const;

    // Applies the wish under the lock, both switches every time (no shortcut when the wish
    // equals the current state). Throws what the policy throws: only a closed-lid failure while
    // blocking; isBlocked then keeps its previous value. Users' wishes are not looked at.
    void set(bool blocked);

    // Applies the wish like set(), then, still under the lock, hands done the state reached and
    // the failure, if any (instead of throwing it). What done sends (a reply) is thus on its way
    // before anyone who asks the blocker afterwards sees the new state. done must not call back
    // into the blocker.
    using Applied = std::function<void(bool isBlocked, std::exception_ptr failure)>;
    void set(bool blocked, const Applied& done);

    // A user's request. The user's wish counts at once (for every request and look that comes
    // after), and the apply of the machine's wish that follows from it joins the queue; requests
    // must therefore be made in the order they arrived. Never waits. Returns true when nothing
    // is applying the queue: the caller must then run applyQueued(), away from its own thread.
    //
    // done runs once, under the lock like set()'s, with the state the machine reached; then,
    // after the lock is released, afterwards (when given). Requests queued one after another
    // that leave the machine's wish the same share one apply; nothing is applied out of turn.
    bool request(std::uint32_t user, bool blocked, Applied done,
                 std::function<void()> afterwards = {});
    // Whether the user wants the block, as the requests made so far left it.
    bool wants(std::uint32_t user) const;
    // The request that made the user want the block (requests are numbered from 1 in the order
    // they are made); 0 while the user does not want it.
    std::uint64_t lastRequest(std::uint32_t user) const;
    // Drops the user's wish (its clients are gone). When nobody wants the block any more, a
    // clearing joins the queue: when its turn comes and still nobody wants the block while
    // anything is held, clearing() runs under the lock and everything held is let go. Returns
    // true like request() when the caller must run applyQueued().
    bool forget(std::uint32_t user, std::function<void()> clearing);
    // Drops the user's wish like forget(), but only while the user's last request is still the
    // one given (the user has asked nothing since). Absent when the wish stays; otherwise
    // whether the caller must run applyQueued().
    std::optional<bool> expire(std::uint32_t user, std::uint64_t request,
                               std::function<void()> clearing);
    // Applies the queue, one entry after another, until it is empty. Waits for the lock.
    void applyQueued();

    // Keeps the lines of the changes a user's requests make within that user's budget. Set
    // before the first request.
    void setPeerLines(std::shared_ptr<PeerLineLimit> peerLines) {
        peerLines_ = std::move(peerLines);
    }

    // SIGTERM: forgets every wish, lets go of everything held and then, still under the lock (so
    // no queued request can block again meanwhile), runs then. Waits for an apply in progress.
    void liftEverything(const std::function<void()>& then);

    // Runs f under the blocker's lock when nothing is blocked, nobody wants the block and no
    // request waits to be applied (no request is applied while f runs); returns whether f ran.
    // For the update exit, which must not drop a wish still queued. f must not call back into
    // the blocker.
    bool whileNothingIsWanted(const std::function<void()>& f) const;

    // Runs condition under the blocker's lock and, when it returns true, lifts the block (and
    // whatever else is held) under that same lock (exactly as set(false)). No request can slip in
    // between the test and the clearing. Returns whether the block was lifted. condition must not
    // call back into the blocker (the lock is not recursive); an exception from it propagates and
    // nothing is cleared.
    bool clearIf(const std::function<bool()>& condition);

  private:
    struct Queued {
        bool wish = false;      // the machine's wish once this entry is applied
        bool clearing = false;  // a forgotten user's clearing rather than a request
        Applied done;
        std::function<void()> afterwards;
        std::optional<std::uint32_t> user;  // who asked, for a request
    };

    // The change it makes, if any, is one line; within the budget of the user who asked for it.
    void applyLocked(bool blocked, std::optional<std::uint32_t> user = std::nullopt);
    // set(blocked, done) for the user who asked.
    void setFor(bool blocked, std::optional<std::uint32_t> user, const Applied& done);
    bool holdsAnythingLocked() const;
    // Under queueMutex_, once a wish was dropped: queues the clearing when nobody wants the block
    // any more; true when the caller must run applyQueued().
    bool queueClearingLocked(std::function<void()> clearing);
    // Applies entries taken from the queue together: requests that leave one wish, or a clearing.
    void applyRun(const std::vector<Queued>& run);

    Logger log_;
    std::shared_ptr<PeerLineLimit> peerLines_;
    mutable std::mutex mutex_;
    std::shared_ptr<IdleSleepAsserting> idle_;  // the policy's own; read under mutex_
    SleepBlockPolicy policy_;                   // reached only while mutex_ is held

    // Taken for a moment only, and never while waiting for mutex_ (it may be taken while mutex_
    // is held).
    mutable std::mutex queueMutex_;
    // Each user who wants the block, with the request that made them.
    std::map<std::uint32_t, std::uint64_t> wantingUsers_;
    std::uint64_t requests_ = 0;
    std::deque<Queued> queue_;
    bool applying_ = false;
};

}  // namespace velantrix
