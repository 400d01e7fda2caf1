#include "VelantrixDaemon/servers/HelperClient.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "platform/ipc/IpcConnection.hpp"
#include "shared/model/OnceResumer.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

namespace {

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// Why a call did not reach the helper, as a person reads it, where its connection did not end.
std::string unreached(const DomainError& error) {
    if (error.domain() == IpcErrors::domain)
        switch (error.code()) {
            case IpcErrors::noReply:
                return "it dropped the request unanswered";
            case IpcErrors::tooLarge:
                return "the request was too large";
        }
    return error.description();
}

// min(2^attempts, 30) seconds.
double reapplyDelay(int attempts) {
    constexpr int kDoublings = 5;  // 2^5 = 32 is past the ceiling
    if (attempts >= kDoublings)
        return HelperClient::kMaxReapplyDelaySeconds;
    const double delay = static_cast<double>(1 << attempts);
    return delay < HelperClient::kMaxReapplyDelaySeconds ? delay
                                                         : HelperClient::kMaxReapplyDelaySeconds;
}

}  // namespace

HelperClient::HelperClient(Scheduler& scheduler, std::shared_ptr<HelperConnector> connector)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "HelperClient"),
      scheduler_(scheduler),
      connector_(std::move(connector)),
      reconnectTask_(scheduler),
      alive_(std::make_shared<bool>(true)) {}

HelperClient::~HelperClient() {
    if (current_.connection)
        current_.connection->invalidate();
}

std::function<void()> HelperClient::onMainLoop(std::function<void()> task) {
    return [scheduler = &scheduler_, alive = std::weak_ptr<bool>(alive_), task = std::move(task)] {
        scheduler->post([alive, task] {
            if (alive.lock())
                task();
        });
    };
}

void HelperClient::setSleepBlocked(bool blocked, Done done) {
    if (handedOver_) {
        // The block is the next daemon's to take up: nothing more is asked of the helper.
        if (done)
            scheduler_.post(std::move(done));
        return;
    }
    ask(blocked, std::move(done));
}

void HelperClient::ask(bool blocked, Done done) {
    // Asking again for a block in place (the reconcile) leaves it in place meanwhile.
    if (!blocked)
        blockAppliedOn_ = 0;
    desiredBlockedState_ = blocked;
    const Current over = ensureConnection();
    sendRequest(blocked ? Request::block : Request::unblock, over,
                [this, blocked, serial = over.serial, done = std::move(done)](CallOutcome o) {
                    handleOutcome(blocked, serial, o);
                    if (done)
                        done();
                });
}

void HelperClient::setSleepBlocked(bool blocked, double deadlineSeconds, Done done) {
    withDeadline(deadlineSeconds, std::move(done),
                 [this, blocked](Done finished) { setSleepBlocked(blocked, std::move(finished)); });
}

void HelperClient::handOverSleepBlock(double deadlineSeconds, Done done) {
    withDeadline(deadlineSeconds, std::move(done), [this](Done finished) {
        if (handedOver_) {
            scheduler_.post(std::move(finished));
            return;
        }
        desiredBlockedState_ = true;
        const Current over = ensureConnection();
        sendRequest(Request::handOver, over, [this, serial = over.serial, finished](CallOutcome o) {
            if (o.notServed) {
                // A helper from before the hand-over: the block is lifted, as
                // before.
                log_.notice(
                    "The helper takes no hand-over (an older helper) — "
                    "lifting the sleep block instead");
                ask(false, finished);
                return;
            }
            handleOutcome(true, serial, o);
            finished();
        });
        // From here on the block is the next daemon's to take up.
        handedOver_ = true;
        reconnectTask_.cancel();
    });
}

void HelperClient::withDeadline(double deadlineSeconds, Done done,
                                const std::function<void(Done finished)>& ask) {
    auto finish = std::make_shared<OnceResumer<void>>([done = std::move(done)] {
        if (done)
            done();
    });
    const Scheduler::TimerId deadline =
        scheduler_.after(deadlineSeconds, [finish] { finish->resume(); });
    ask([finish, deadline, scheduler = &scheduler_] {
        scheduler->cancel(deadline);
        finish->resume();
    });
}

bool HelperClient::isConnected() const {
    return current_.connection && answeredConnection_ == current_.serial && !isAnswerOverdue();
}

bool HelperClient::isAnswerOverdue() const {
    return current_.connection && overdueConnection_ == current_.serial;
}

bool HelperClient::isBlockConfirmed() const {
    return desiredBlockedState_ && blockAppliedOn_ != 0 && blockAppliedOn_ == current_.serial &&
           isConnected();
}

std::string HelperClient::helperAt() const {
    return "The helper at " + connector_->socketPath();
}

void HelperClient::logFault(const std::string& text) {
    // The faults of one outage are a handful of texts; a set that keeps growing is cleared.
    constexpr std::size_t kFaultsRemembered = 16;
    if (faultsLogged_.size() >= kFaultsRemembered)
        faultsLogged_.clear();
    lastFault_ = text;
    log_.log(faultsLogged_.insert(text).second ? LogLevel::error : LogLevel::debug, text);
}

const HelperClient::Current& HelperClient::ensureConnection() {
    if (current_.connection)
        return current_;
    const std::uint64_t serial = nextSerial_++;
    HelperConnector::Events events;
    events.invalidated = [this, serial, scheduler = &scheduler_,
                          alive = std::weak_ptr<bool>(alive_)](std::string cause) {
        scheduler->post([this, serial, alive, cause = std::move(cause)] {
            if (alive.lock())
                handleConnectionLoss(serial, cause.empty() ? kInvalidatedReason : cause);
        });
    };
    events.interrupted =
        onMainLoop([this, serial] { handleConnectionLoss(serial, kInterruptedReason); });
    current_.connection = connector_->connect(std::move(events));
    current_.serial = serial;
    return current_;
}

void HelperClient::sendRequest(Request request, const Current& over,
                               std::function<void(CallOutcome)> done) {
    // The first of the reply, the proxy's error and the time-out decides the outcome; the guard
    // ignores the others. They may come from any thread and touch nothing here; the outcome
    // itself is handled (and logged) on the main loop.
    auto timers = std::make_shared<std::pair<Scheduler::TimerId, Scheduler::TimerId>>(0, 0);
    // Set as soon as the outcome is known, before it waits its turn on the main loop: an answer
    // that came just as the overdue timer fell due is not taken for a silence.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<OnceResumer<CallOutcome>>(
        [scheduler = &scheduler_, alive = std::weak_ptr<bool>(alive_), timers, settled,
         done = std::move(done)](CallOutcome o) {
            settled->store(true);
            scheduler->post([scheduler, alive, timers, done, o] {
                scheduler->cancel(timers->first);
                scheduler->cancel(timers->second);
                if (alive.lock())
                    done(o);
            });
        });
    timers->first = scheduler_.after(kCallTimeoutSeconds,
                                     [outcome] { outcome->resume(CallOutcome::timedOut()); });
    timers->second = scheduler_.after(
        kAnswerOverdueSeconds,
        [this, alive = std::weak_ptr<bool>(alive_), settled, serial = over.serial] {
            if (alive.lock() && !settled->load())
                callOverdue(serial);
        });
    auto proxy = over.connection->proxy([outcome](const DomainError& error) {
        // What the IPC layer answers for a selector the helper does not serve (an older helper).
        if (error.is(IpcErrors::domain, IpcErrors::notServed)) {
            outcome->resume(CallOutcome::unserved());
            return;
        }
        if (error.is(IpcErrors::domain, IpcErrors::invalid) ||
            error.is(IpcErrors::domain, IpcErrors::interrupted)) {
            outcome->resume(CallOutcome::ended());
            return;
        }
        outcome->resume(CallOutcome::failed(unreached(error), false));
    });
    auto reply = [outcome](bool isBlocked, std::optional<DomainError> error) {
        if (error) {
            outcome->resume(CallOutcome::failed(error->description(), true));
            return;
        }
        outcome->resume(CallOutcome::applied(isBlocked));
    };
    if (request == Request::handOver)
        proxy->handOverSleepBlock(std::move(reply));
    else
        proxy->setSleepBlocked(request == Request::block, std::move(reply));
}

void HelperClient::callOverdue(std::uint64_t serial) {
    if (!current_.connection || current_.serial != serial)
        return;
    overdueConnection_ = serial;
    logFault(helperAt() + " has not answered within " +
             std::to_string(static_cast<int>(kAnswerOverdueSeconds)) +
             " s — the sleep block may not be in place");
}

void HelperClient::helperAnswered(std::uint64_t serial) {
    answeredConnection_ = serial;
    if (overdueConnection_ == serial)
        overdueConnection_ = 0;
}

void HelperClient::handleOutcome(bool blocked, std::uint64_t serial, CallOutcome outcome) {
    if (outcome.answered)
        helperAnswered(serial);
    anotherUserBlocks_ = false;
    wishLifted_ = !blocked && outcome.kind == CallOutcome::Kind::applied;
    if (blocked && desiredBlockedState_)
        blockAppliedOn_ = outcome.kind == CallOutcome::Kind::applied && outcome.state ? serial : 0;
    switch (outcome.kind) {
        case CallOutcome::Kind::applied: {
            // The state is the computer's: after this user's wish to lift the block, another
            // user's may keep it. That is what was asked for here, and no failure.
            anotherUserBlocks_ = !blocked && outcome.state;
            // A detail: the change itself is the acquire's or the release's line.
            log_.debug(anotherUserBlocks_ ? "Helper applied blocked=false for this user — another "
                                            "user keeps the computer awake"
                                          : "Helper applied blocked=" + boolText(outcome.state));
            if (outcome.state == blocked || anotherUserBlocks_) {
                reconnectAttempts_ = 0;
                lastApplyFailed_ = false;
                faultsLogged_.clear();
                lastFault_.clear();
                // A re-apply already pending still runs; the next failure counts anew.
                reapplyConnection_ = 0;
                return;
            }
            lastApplyFailed_ = true;
            logFault(helperAt() + " answered that the sleep block is off");
            break;
        }
        case CallOutcome::Kind::failed:
            lastApplyFailed_ = true;
            // The connection's end is logged as it is reported, with its cause.
            if (outcome.connectionEnded)
                break;
            logFault(outcome.answered ? helperAt() +
                                            (blocked ? " could not block sleep: "
                                                     : " could not lift the sleep block: ") +
                                            outcome.error
                                      : "The helper could not be reached at " +
                                            connector_->socketPath() + ": " + outcome.error);
            break;
        case CallOutcome::Kind::timedOut:
            lastApplyFailed_ = true;
            logFault(helperAt() + " did not answer within " +
                     std::to_string(static_cast<int>(kCallTimeoutSeconds)) + " s");
            // A later connection, made after this one was lost, is not to blame.
            if (current_.connection && current_.serial == serial)
                dropConnection();
            break;
    }
    scheduleReapply(serial);
}

void HelperClient::scheduleReapply(std::uint64_t serial) {
    // A failed or timed-out request to lift the block is not repeated here.
    if (desiredBlockedState_)
        scheduleReconnect(serial);
}

void HelperClient::scheduleReconnect(std::uint64_t serial) {
    if (handedOver_)
        return;
    // This connection's failure is already answered by the pending re-apply: a call failing with
    // its connection, and overlapping calls on one lost connection, count once.
    if (reconnectTask_.isActive() && reapplyConnection_ == serial)
        return;
    const double delay = reapplyDelay(reconnectAttempts_);
    ++reconnectAttempts_;
    reapplyConnection_ = serial;
    // Replaces the pending re-apply, if any.
    reconnectTask_.after(delay, [this] {
        reconnectTask_.markFired();
        if (desiredBlockedState_) {
            if (!blockStillWanted || blockStillWanted())
                setSleepBlocked(true);
        } else if (!current_.connection)
            checkHelperVersion();  // asks nothing of the block, and shows the helper answers
    });
}

void HelperClient::handleConnectionLoss(std::uint64_t serial, std::string_view reason) {
    // Only the current connection counts; reports about one already dropped are old news (its
    // drop already scheduled what was needed).
    if (!current_.connection || current_.serial != serial)
        return;
    // The connection's own account of what went wrong, where it has one.
    if (reason == kInvalidatedReason)
        logFault("The connection to the helper at " + connector_->socketPath() +
                 " was lost (the helper ended or was restarted)");
    else if (reason == kInterruptedReason)
        logFault("The connection to the helper at " + connector_->socketPath() +
                 " was interrupted");
    else
        logFault(std::string(reason));
    // A helper that went away holds no block for this daemon any more (or will not for long).
    if (desiredBlockedState_)
        lastApplyFailed_ = true;
    dropConnection();
    // The helper is looked for again whatever is wanted: to block again, or else so that one that
    // is back (restarted by an update or after a crash) counts as connected once it answers.
    scheduleReconnect(serial);
}

void HelperClient::dropConnection() {
    auto connection = std::move(current_.connection);
    current_ = {};
    connection->invalidate();
}

void HelperClient::askWhetherAnotherUserBlocks(Done done) {
    // With this user's wish still at the helper (asked for, not lifted yet, or a failed lift),
    // a blocked computer may be this user's own doing.
    if (!wishLifted_ || desiredBlockedState_ || handedOver_) {
        if (done)
            scheduler_.post(std::move(done));
        return;
    }
    const Current& over = ensureConnection();
    // Exactly one of the answer and the failure comes, from any thread; it is handled on the
    // main loop.
    auto settled = [this, scheduler = &scheduler_, alive = std::weak_ptr<bool>(alive_),
                    serial = over.serial,
                    done = std::make_shared<Done>(std::move(done))](std::optional<bool> blocked) {
        scheduler->post([this, alive, serial, done, blocked] {
            if (!alive.lock())
                return;
            if (blocked)
                helperAnswered(serial);
            // A request made meanwhile has an answer of its own; an unknown state claims nothing.
            if (wishLifted_ && !desiredBlockedState_)
                anotherUserBlocks_ = blocked.value_or(false);
            if (*done)
                (*done)();
        });
    };
    auto proxy = over.connection->proxy([settled](const DomainError&) { settled(std::nullopt); });
    proxy->sleepBlockedState([settled](bool blocked) { settled(blocked); });
}

void HelperClient::checkHelperVersion() {
    const Current& over = ensureConnection();
    auto proxy = over.connection->proxy([](const DomainError&) {});
    auto answered = onMainLoop([this, serial = over.serial] {
        helperAnswered(serial);
        // Nothing is wanted of the helper but to be there: it is, so the back-off starts over.
        if (!desiredBlockedState_ && current_.connection && current_.serial == serial)
            reconnectAttempts_ = 0;
    });
    proxy->version([log = log_, answered](std::string version) {
        const std::string own(VelantrixConstants::version);
        if (version == own)
            log.info("Helper version " + version);
        else
            log.error("Helper version " + version + " ≠ daemon " + own +
                      " — an old helper may still be resident");
        answered();
    });
}

}  // namespace velantrix
