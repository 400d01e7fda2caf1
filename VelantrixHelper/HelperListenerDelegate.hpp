#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VelantrixHelper/HelperXPCService.hpp"
#include "VelantrixHelper/SleepBlocker.hpp"
#include "platform/CodeIdentity.hpp"
#include "platform/Logger.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "shared/model/ExecutableStaleness.hpp"

namespace velantrix {

// Admits the helper's callers and keeps count of them. When the last admitted connection is lost
// while the sleep block is on (or a block that failed half-way left the idle lock held), it
// schedules the dead-man check: after the delay (60 s), unless a connection was admitted or lost
// meanwhile, everything held is let go. The check tests that under the
// sleep blocker's lock, so a client that connects and blocks at that moment keeps its block. A
// block that a client asked for just before it went away may be applied only after its loss was
// looked at; the check is then scheduled once that block is on.
class HelperListenerDelegate final : public std::enable_shared_from_this<HelperListenerDelegate> {
  public:
    static constexpr double kDeadManDelaySeconds = 60.0;
    // How long the update exit waits for replies already given to go out.
    static constexpr double kExitFlushLimitSeconds = 2.0;

    // Runs task once, delay seconds from now, away from the main loop (it may wait for the
    // blocker).
    using Scheduler = std::function<void(double delaySeconds, std::function<void()> task)>;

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
        // The socket the connections arrive on, for what is logged about them.
        std::string socketPath;
    };

    explicit HelperListenerDelegate(Parts parts);

    // The caller check alone, logging a refusal; safe on any thread, and may take its time
    // reading the peer's files (the listener runs it away from the main loop).
    bool verify(const PeerProcess& peer) const;
    // Counts a connection whose caller passed verify() and exports the service to it.
    bool admit(const std::shared_ptr<IpcConnection>& connection);
    // Both in one: verifies the caller, counts it, exports the service.
    bool shouldAccept(const std::shared_ptr<IpcConnection>& connection);

    struct ConnectionState {
        std::int64_t connections = 0;
        std::int64_t generation = 0;
    };
    ConnectionState connectionState() const;

  private:
    void connectionLost();
    void blockApplied();
    void exitOnceRepliesAreOut(int status);
    // Ends the process unless a block was applied since the exit was decided on, looked at under
    // the blocker's lock so none can be applied in between.
    void exitUnlessBlocked(int status);
    // Schedules the dead-man check for this generation, unless it already is.
    void scheduleDeadManCheck(std::int64_t generation);
    void deadManCheck(std::int64_t generation);

    Logger log_;
    Parts parts_;
    mutable std::mutex stateMutex_;  // never held while waiting for anything else
    ConnectionState state_;
    std::int64_t scheduledGeneration_ = -1;
    std::vector<std::weak_ptr<IpcConnection>> admitted_;
};

}  // namespace velantrix
