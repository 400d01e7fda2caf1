#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VelantrixHelper/CallerCheckTurns.hpp"
#include "VelantrixHelper/HelperXPCService.hpp"
#include "VelantrixHelper/MovingDeadline.hpp"
#include "VelantrixHelper/SleepBlocker.hpp"
#include "platform/CodeIdentity.hpp"
#include "platform/IntervalLog.hpp"
#include "platform/Logger.hpp"
#include "platform/PeerLineLimit.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "shared/model/ExecutableStaleness.hpp"

namespace velantrix {

// Admits the helper's callers and keeps count of them, for each user (peer uid) apart. When a
// user's last admitted connection is lost while that user wants the sleep block (or asked for a
// block that failed half-way and left the idle lock held), it schedules the dead-man check: after
// the delay (60 s), unless a connection of that user was admitted or lost meanwhile, the user's
// wish is dropped, and once nobody wants the block any more everything held is let go. A user
// who asks for the block again before the clearing is applied keeps it without a lapse.
//
// A user has one check pending at most: a loss while it is pending moves its deadline, and a
// check that comes due before the deadline waits for the rest. A client that connects and
// drops in a loop so keeps one timer alive, not one per connection, and the notice of such a
// loss goes to the log at most once per user per delay.
//
// A wish to block also lasts only while the user keeps asking for it: the daemon sends its wish
// again on a steady period while it blocks, and a user who has asked nothing for the silence
// limit (60 s, a few of those periods) loses the wish even with a connection open (a daemon
// stopped or hung keeps its connection). Its next request takes the block up again. A daemon that
// exits while it still wants the block hands it over: the wish then lasts for the grace (5 s)
// only, unless a daemon of the user sends its wish meanwhile (the restarted one takes it up; a
// look at the version or the state does not count).
// Each user's wish has one timer that counts, as the dead-man check does.
class HelperListenerDelegate final : public std::enable_shared_from_this<HelperListenerDelegate> {
  public:
    static constexpr double kDeadManDelaySeconds = 60.0;
    static constexpr double kSilenceLimitSeconds = 60.0;
    static constexpr double kHandOverGraceSeconds = 5.0;
    // How long the update exit waits for replies already given to go out.
    static constexpr double kExitFlushLimitSeconds = 2.0;
    // The caller check of a peer: how long it may take (the listener refuses the peer at its own
    // deadline, a little later, should a read of the peer's files hang), and the most descriptors
    // of the peer's user it looks through for other holders of the connection. A desktop user's
    // processes hold some thousands, or a few tens of thousands; each one read costs the helper
    // a few microseconds. All the checks of one user together may use this share of one CPU.
    static constexpr double kCheckSeconds = 1.5;
    static constexpr std::size_t kMaxDescriptorsRead = 100000;
    static constexpr double kCheckShareOfOneCpu = 0.05;

    // Runs task once, delay seconds from now, away from the main loop (it may wait for the
    // blocker). Returns what calls it off: the task then does not run, unless it is under way.
    using Scheduler =
        std::function<std::function<void()>(double delaySeconds, std::function<void()> task)>;

    struct Parts {
        std::shared_ptr<SleepBlocker> blocker;
        std::shared_ptr<const CodeIdentitySource> identities;
        ExecutableStaleness staleness;
        HelperXPCService::Executor blockingWork;
        // Ends the process (the stale-executable exit); called once the replies already given on
        // every admitted connection have gone out (or the flush limit passed) and nothing is
        // blocked.
        std::function<void(int status)> exit;
        Scheduler schedule;
        double deadManDelaySeconds = kDeadManDelaySeconds;
        // Infinite: a wish lasts until it is lifted or its user's connections are lost.
        double silenceLimitSeconds = kSilenceLimitSeconds;
        double handOverGraceSeconds = kHandOverGraceSeconds;
        // Seconds on a monotonic clock, the one the schedule's delays run on; the steady clock
        // when not given.
        std::function<double()> monotonicNow;
        // The caller check's time, the descriptors it reads and the share of one CPU of each
        // user's checks (see the constants above).
        double checkSeconds = kCheckSeconds;
        std::size_t maxDescriptorsRead = kMaxDescriptorsRead;
        double checkShareOfOneCpu = kCheckShareOfOneCpu;
        // The socket the connections arrive on, for what is logged about them.
        std::string socketPath;
        // Keeps the lines each user's peers can cause (refusals, hand-overs, requests and the
        // changes they make) within that user's budget; one of the default budget, on the
        // schedule above, when not given.
        std::shared_ptr<PeerLineLimit> peerLines;
    };

    explicit HelperListenerDelegate(Parts parts);

    // The caller check alone, logging a refusal (within the budgets of refusals); safe on any
    // thread, and may take its time reading the peer's files (the listener runs it away from the
    // main loop), up to the check's time. It waits for the turn of the peer's user first, and
    // charges that user with the processor time it used (see CallerCheckTurns).
    bool verify(const PeerProcess& peer) const;
    // Counts a connection whose caller passed verify() and exports the service to it.
    bool admit(const std::shared_ptr<IpcConnection>& connection);
    // Both in one: verifies the caller, counts it, exports the service.
    bool shouldAccept(const std::shared_ptr<IpcConnection>& connection);

    struct ConnectionState {
        std::int64_t connections = 0;
        // Moves on every admission and every loss; a user's is the value it had at that user's
        // last one.
        std::int64_t generation = 0;
    };
    // Of every user together.
    ConnectionState connectionState() const;
    // Of one user; zero connections when none is open and no check of theirs is pending.
    ConnectionState connectionState(std::uint32_t user) const;

  private:
    void connectionLost(std::uint32_t user);
    void exitOnceRepliesAreOut(int status);
    // Ends the process unless a block was asked for since the exit was decided on, looked at
    // under the blocker's lock so none can be applied in between.
    void exitUnlessBlocked(int status);
    // A check that a timer brings back, with the token of its deadline.
    using Check = void (HelperListenerDelegate::*)(std::uint32_t user, std::uint64_t token);
    // Returns what calls the timer off.
    std::function<void()> scheduleCheck(Check check, std::uint32_t user,
                                        MovingDeadline::Timer timer);
    void deadManCheck(std::uint32_t user, std::uint64_t token);
    // The user's request numbered `request` left them wanting the block; without a number, the
    // user lifted their wish.
    void wishKept(std::uint32_t user, std::optional<std::uint64_t> request, bool handedOver);
    void leaseCheck(std::uint32_t user, std::uint64_t token);
    // Forgets the user's lease and calls off its timers, so that a helper nobody asks to block
    // does not wake for them. Under stateMutex_.
    void dropLeaseLocked(std::uint32_t user);

    // A user's pending dead-man check.
    struct PendingCheck {
        // The user's generation at the last loss that asked for the check.
        std::int64_t generation = 0;
        // One delay after that loss.
        MovingDeadline deadline;
    };
    // How long a user's wish to block lasts.
    struct Lease {
        std::uint64_t request = 0;  // the user's last request that wanted the block
        bool handedOver = false;
        // The one timer that counts, and what calls it off. Each request sets it anew and calls
        // off the one before, so a daemon that keeps asking never has the helper wake for a
        // deadline it has moved.
        std::uint64_t token = 0;
        std::function<void()> callOff;
    };

    Logger log_;
    Parts parts_;
    mutable CallerCheckTurns checkTurns_;
    mutable std::mutex stateMutex_;  // never held while waiting for anything but a moment
    ConnectionState state_;
    std::map<std::uint32_t, ConnectionState> users_;
    std::map<std::uint32_t, PendingCheck> pendingChecks_;
    std::map<std::uint32_t, Lease> leases_;
    std::uint64_t leaseTimers_ = 0;  // tokens of the leases' timers; under stateMutex_
    IntervalLog deadManNotices_;     // by uid; under stateMutex_
    std::vector<std::weak_ptr<IpcConnection>> admitted_;
};

}  // namespace velantrix
