#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "VelantrixDaemon/servers/HelperConnector.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// The daemon's one way to change the system sleep block: keeps a connection to the privileged
// helper, sends it the wanted state with a 15 s time-out, records whether the helper reached it
// and, while blocking is wanted and not confirmed, asks again after 1, 2, 4, 8, 16, then every
// 30 s; a connection lost while the block is not wanted is made again with the same delays, asking
// only for the helper's version. Used on the main loop only; replies, errors and connection events
// are brought there through the scheduler before they touch anything.
//
// What the client reports is what it knows: it counts as connected only while the helper answers
// (a connection the helper has answered on, with no call waiting longer than
// kAnswerOverdueSeconds), and every fault is logged with its cause and the helper's socket, once
// while it lasts. A call that fails with its connection is one fault with the connection's end,
// told once, in the connection's own words (why it was refused or lost).
//
// One failure is counted once: while the re-apply scheduled for a failure on one connection
// waits, further failures on that connection (its loss, other calls failing with it) schedule
// nothing more, so a call failing with its connection grows the back-off by one step. A failure
// on another connection replaces the waiting re-apply with one a step later, and a call that
// applied what was asked starts the back-off over.
//
// The helper keeps each user's wish apart and answers with the computer's state: the block stays
// while any user wants it. So "blocked" in answer to lifting the block is this user's wish
// applied, with another user's keeping the computer awake; "not blocked" in answer to a block is
// a failure.
class HelperClient {
  public:
    struct CallOutcome {
        enum class Kind { applied, failed, timedOut };
        Kind kind = Kind::failed;
        bool state = false;  // applied: the state the helper reports it is in
        // Whether the helper itself answered (applied, or failed with an error of its own), and
        // for a failure what went wrong.
        bool answered = false;
        std::string error;
        // Failed because the helper does not serve the call (one from before it).
        bool notServed = false;
        // Failed because its connection ended (refused, lost or interrupted): the connection's
        // own report, which follows, says why.
        bool connectionEnded = false;

        static CallOutcome applied(bool state) { return {Kind::applied, state, true, {}}; }
        static CallOutcome failed(std::string error, bool answered) {
            return {Kind::failed, false, answered, std::move(error)};
        }
        static CallOutcome timedOut() { return {Kind::timedOut, false, false, {}}; }
        static CallOutcome unserved() {
            return {Kind::failed, false, true, "the helper does not serve this call", true};
        }
        static CallOutcome ended() {
            return {Kind::failed, false, false, "its connection ended", false, true};
        }
        bool operator==(const CallOutcome&) const = default;
    };

    static constexpr double kCallTimeoutSeconds = 15.0;
    // The helper answers in milliseconds; one that has not answered a call for this long does not
    // count as connected, and the block it was asked for as not in place, until it answers.
    static constexpr double kAnswerOverdueSeconds = 2.0;
    static constexpr double kMaxReapplyDelaySeconds = 30.0;
    static constexpr std::string_view kInvalidatedReason =
        "invalidated (helper crashed or was terminated)";
    static constexpr std::string_view kInterruptedReason = "interrupted";

    using Done = std::function<void()>;

    // Makes no connection yet.
    HelperClient(Scheduler& scheduler, std::shared_ptr<HelperConnector> connector);

    // Asked on the main loop before a re-apply asks for the block again, which may come long
    // after the failure (the daemon was stopped meanwhile): false when the block is not wanted
    // any more, and the re-apply asks nothing (the owner lifts the block). Unset: still wanted.
    std::function<bool()> blockStillWanted;
    ~HelperClient();
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    // Asks the helper for the wanted state. done runs on the main loop once this one call has an
    // outcome (at most about 15 s later); re-applies run later on their own. Never throws.
    void setSleepBlocked(bool blocked, Done done = {});
    // The same request, but done runs after at most deadlineSeconds even when the helper has not
    // answered by then; the call itself goes on and its outcome is handled as always. For the
    // bounded wait at shutdown.
    void setSleepBlocked(bool blocked, double deadlineSeconds, Done done);
    // At exit while the block is still wanted: hands the block over to the helper, which keeps it
    // for a short grace that the next daemon (a restart) ends by taking it up; done runs as with
    // the bounded wait. A helper that does not serve the hand-over (an older one) is asked to lift
    // the block instead. From then on nothing more is asked of the helper: later requests change
    // nothing and their done runs at once.
    void handOverSleepBlock(double deadlineSeconds, Done done);
    // Asks the helper for its version and logs a mismatch; returns at once, changes nothing.
    void checkHelperVersion();
    // While this user's wish to block is lifted (the helper applied the last request, to lift
    // it), asks the helper whether the computer is blocked all the same: then another user's
    // wish keeps it, and anotherUserBlocks() says so from the answer on. done runs on the main
    // loop once the helper answered or the call failed, or at once when there is nothing to ask;
    // a helper that never answers leaves it waiting, so the caller bounds its own wait.
    void askWhetherAnotherUserBlocks(Done done);

    // True while the helper answers: a connection on which it has answered, with no call waiting
    // for its answer longer than kAnswerOverdueSeconds.
    bool isConnected() const;
    // True after a call that failed, timed out or did not apply what was asked, and after the loss
    // of the connection while the block is wanted, until a call applies what was asked.
    bool lastApplyFailed() const { return lastApplyFailed_; }
    // The last fault logged, as logged: what happened in plain words, with the helper's socket
    // ("The helper at <socket> answered that the sleep block is off"), until a call applies what
    // was asked; empty before the first. The status gives it as the cause of its warning.
    const std::string& lastFault() const { return lastFault_; }
    // True when the helper's last answer to a request to lift the block, or to the question
    // after it, said that the computer stays blocked: this user's wish is gone, another user's
    // holds the block. False from the next request on, until such an answer.
    bool anotherUserBlocks() const { return anotherUserBlocks_; }
    // True while a call on the current connection has waited longer than kAnswerOverdueSeconds.
    bool isAnswerOverdue() const;
    // True while the block is wanted and the helper, still answering, applied a request for it on
    // the current connection: the block is in place. False from a new wish to block until the
    // helper applies it, and after a failure or a lost connection until a request applies it.
    bool isBlockConfirmed() const;
    bool desiredBlockedState() const { return desiredBlockedState_; }
    // The exponent of the next re-apply delay.
    int reconnectAttempts() const { return reconnectAttempts_; }
    bool isReapplyPending() const { return reconnectTask_.isActive(); }

  private:
    struct Current {
        std::shared_ptr<HelperConnection> connection;
        std::uint64_t serial = 0;
    };

    enum class Request { block, unblock, handOver };

    const Current& ensureConnection();
    // setSleepBlocked without the look at a hand-over made.
    void ask(bool blocked, Done done);
    // Runs ask with a done of its own and runs done once that has run, or after deadlineSeconds.
    void withDeadline(double deadlineSeconds, Done done,
                      const std::function<void(Done finished)>& ask);
    void sendRequest(Request request, const Current& over, std::function<void(CallOutcome)> done);
    void handleOutcome(bool blocked, std::uint64_t serial, CallOutcome outcome);
    // serial: the connection the failure happened on. Only while the block is wanted.
    void scheduleReapply(std::uint64_t serial);
    // After the back-off delay: asks for the block again while it is wanted, and otherwise
    // connects again and asks for the helper's version.
    void scheduleReconnect(std::uint64_t serial);
    void handleConnectionLoss(std::uint64_t serial, std::string_view reason);
    void dropConnection();
    // A call on connection serial has waited kAnswerOverdueSeconds for its answer.
    void callOverdue(std::uint64_t serial);
    // The helper answered a call on connection serial.
    void helperAnswered(std::uint64_t serial);
    // Logs a fault at error level the first time, and at debug when it comes again before a call
    // whose state matched.
    void logFault(const std::string& text);
    // "The helper at <socket path>".
    std::string helperAt() const;
    // Runs task on the main loop, unless this client is gone by then.
    std::function<void()> onMainLoop(std::function<void()> task);

    Logger log_;
    Scheduler& scheduler_;
    std::shared_ptr<HelperConnector> connector_;
    Current current_;
    std::uint64_t nextSerial_ = 1;
    // The connection the helper last answered on, and one on which a call is overdue.
    std::uint64_t answeredConnection_ = 0;
    std::uint64_t overdueConnection_ = 0;
    std::set<std::string> faultsLogged_;
    std::string lastFault_;
    bool desiredBlockedState_ = false;
    bool handedOver_ = false;
    bool lastApplyFailed_ = false;
    bool anotherUserBlocks_ = false;
    // The last request was to lift the block, and the helper applied it.
    bool wishLifted_ = false;
    // The connection on which the helper last applied a request to block, while that is what is
    // wanted; 0 when it has not since the wish to block began or since a failure.
    std::uint64_t blockAppliedOn_ = 0;
    ScopedTimer reconnectTask_;
    // The connection whose failure scheduled the pending re-apply; 0 once a call has matched.
    std::uint64_t reapplyConnection_ = 0;
    int reconnectAttempts_ = 0;
    std::shared_ptr<bool> alive_;
};

}  // namespace velantrix
