#include "VelantrixDaemon/servers/HelperClient.hpp"

#include <string>
#include <utility>

#include "shared/model/OnceResumer.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

namespace {

std::string boolText(bool value) {
    return value ? "true" : "false";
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
    desiredBlockedState_ = blocked;
    const Current over = ensureConnection();
    sendSetBlocked(blocked, over,
                   [this, blocked, serial = over.serial, done = std::move(done)](CallOutcome o) {
                       handleOutcome(blocked, serial, o);
                       if (done)
                           done();
                   });
}

void HelperClient::setSleepBlocked(bool blocked, double deadlineSeconds, Done done) {
    auto finish = std::make_shared<OnceResumer<void>>([done = std::move(done)] {
        if (done)
            done();
    });
    const Scheduler::TimerId deadline =
        scheduler_.after(deadlineSeconds, [finish] { finish->resume(); });
    setSleepBlocked(blocked, [finish, deadline, scheduler = &scheduler_] {
        scheduler->cancel(deadline);
        finish->resume();
    });
}

const HelperClient::Current& HelperClient::ensureConnection() {
    if (current_.connection)
        return current_;
    const std::uint64_t serial = nextSerial_++;
    HelperConnector::Events events;
    events.invalidated =
        onMainLoop([this, serial] { handleConnectionLoss(serial, kInvalidatedReason); });
    events.interrupted =
        onMainLoop([this, serial] { handleConnectionLoss(serial, kInterruptedReason); });
    current_.connection = connector_->connect(std::move(events));
    current_.serial = serial;
    isConnected_ = true;
    return current_;
}

void HelperClient::sendSetBlocked(bool blocked, const Current& over,
                                  std::function<void(CallOutcome)> done) {
    // The first of the reply, the proxy's error and the time-out decides the outcome; the guard
    // ignores the others. They may come from any thread and touch nothing here but the logger
    // they carry a copy of; the outcome itself is handled on the main loop.
    auto timeout = std::make_shared<Scheduler::TimerId>(0);
    auto outcome = std::make_shared<OnceResumer<CallOutcome>>(
        [scheduler = &scheduler_, alive = std::weak_ptr<bool>(alive_), timeout,
         done = std::move(done)](CallOutcome o) {
            scheduler->post([scheduler, alive, timeout, done, o] {
                scheduler->cancel(*timeout);
                if (alive.lock())
                    done(o);
            });
        });
    *timeout = scheduler_.after(kCallTimeoutSeconds,
                                [outcome] { outcome->resume(CallOutcome::timedOut()); });
    auto proxy = over.connection->proxy([log = log_, outcome](const DomainError& error) {
        log.error("Helper proxy error: " + error.description());
        outcome->resume(CallOutcome::failed());
    });
    proxy->setSleepBlocked(
        blocked, [log = log_, outcome](bool isBlocked, std::optional<DomainError> error) {
            if (error) {
                log.error("Helper setSleepBlocked error: " + error->description());
                outcome->resume(CallOutcome::failed());
                return;
            }
            outcome->resume(CallOutcome::applied(isBlocked));
        });
}

void HelperClient::handleOutcome(bool blocked, std::uint64_t serial, CallOutcome outcome) {
    switch (outcome.kind) {
        case CallOutcome::Kind::applied:
            // Every reconcile asks again; only a change of the helper's state is news.
            log_.log(outcome.state == lastReportedState_ ? LogLevel::debug : LogLevel::info,
                     "Helper applied blocked=" + boolText(outcome.state));
            lastReportedState_ = outcome.state;
            if (outcome.state == blocked) {
                reconnectAttempts_ = 0;
                lastApplyFailed_ = false;
                // A re-apply already pending still runs; the next failure counts anew.
                reapplyConnection_ = 0;
                return;
            }
            lastApplyFailed_ = true;
            log_.error("Helper applied " + boolText(outcome.state) + " but " + boolText(blocked) +
                       " was requested — scheduling reapply");
            break;
        case CallOutcome::Kind::failed:
            lastApplyFailed_ = true;
            break;
        case CallOutcome::Kind::timedOut:
            lastApplyFailed_ = true;
            log_.error("Helper setSleepBlocked timed out after " +
                       std::to_string(kCallTimeoutSeconds) + "s — invalidating connection");
            // A later connection, made after this one was lost, is not to blame.
            if (current_.connection && current_.serial == serial)
                dropConnection();
            break;
    }
    scheduleReapply(serial);
}

void HelperClient::scheduleReapply(std::uint64_t serial) {
    // A failed or timed-out request to lift the block is not repeated here.
    if (!desiredBlockedState_)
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
        if (desiredBlockedState_)
            setSleepBlocked(true);
    });
}

void HelperClient::handleConnectionLoss(std::uint64_t serial, std::string_view reason) {
    // Only the current connection counts; reports about one already dropped are old news (its
    // drop already scheduled what was needed).
    if (!current_.connection || current_.serial != serial)
        return;
    log_.error("Helper connection on " + connector_->socketPath() + " " + std::string(reason));
    dropConnection();
    scheduleReapply(serial);
}

void HelperClient::dropConnection() {
    auto connection = std::move(current_.connection);
    current_ = {};
    isConnected_ = false;
    connection->invalidate();
}

void HelperClient::checkHelperVersion() {
    const Current& over = ensureConnection();
    auto proxy = over.connection->proxy([](const DomainError&) {});
    proxy->version([log = log_](std::string version) {
        const std::string own(VelantrixConstants::version);
        if (version == own)
            log.info("Helper version " + version);
        else
            log.error("Helper version " + version + " ≠ daemon " + own +
                      " — an old helper may still be resident");
    });
}

}  // namespace velantrix
