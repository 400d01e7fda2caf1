#include "VelantrixDaemon/servers/AppXPCServer.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/ProcCodeIdentitySource.hpp"
#include "shared/model/CallerVerifier.hpp"
#include "shared/model/OnceResumer.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

namespace {

// The error an app receives when a record could not be encoded.
constexpr std::string_view kEncodingErrorDomain = "Velantrix.Daemon";
constexpr std::int64_t kEncodingErrorCode = 1;

const std::string kHoldsDisabledMessage = "Manual holds are turned off in Velantrix's settings.";
const std::string kPausedMessage = "Velantrix is paused — resume it first.";

// The JSON bytes of a record, or the error that encoding it gave.
template <typename Record>
void replyEncoded(const Record& record, const DaemonXPCProtocol::DataReply& reply) {
    std::string text;
    try {
        text = record.encode();
    } catch (const std::exception& e) {
        reply(std::nullopt,
              DomainError(std::string(kEncodingErrorDomain), kEncodingErrorCode, e.what()));
        return;
    }
    reply(XPCData(text.begin(), text.end()), std::nullopt);
}

}  // namespace

// What the server and every connection's service share. Touched on the main loop only, except
// nextIdentity (the accept check may run elsewhere) and the references.
struct AppServiceContext {
    Scheduler& scheduler;
    DaemonOperations& daemon;
    StatusBroadcaster& broadcaster;
    Logger log;
    std::atomic<StatusBroadcaster::ConnectionIdentity> nextIdentity{1};

    AppServiceContext(Scheduler& s, DaemonOperations& d, StatusBroadcaster& b, Logger l)
        : scheduler(s), daemon(d), broadcaster(b), log(std::move(l)) {}
};

namespace {

// How long a relaunch check waits for an answer to reach the kernel before it runs anyway.
constexpr double kAnswerFlushWaitSeconds = 2.0;

// The task, run on the main loop: should the coordinator throw, the failure is logged and the
// daemon goes on. A request left unanswered so reaches the app as an error.
Scheduler::Task guarded(const std::shared_ptr<AppServiceContext>& context, Scheduler::Task task) {
    return [context, task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            context->log.error(std::string("app request failed: ") + e.what());
        } catch (...) {
            context->log.error("app request failed");
        }
    };
}

// Runs the task on the main loop once everything sent on the connection so far has been handed
// to the kernel (at once when the connection is gone), or after kAnswerFlushWaitSeconds at the
// latest: a step that may end the process comes after the answer is on its way.
void afterAnswerSent(const std::shared_ptr<AppServiceContext>& context,
                     const std::weak_ptr<IpcConnection>& connection, Scheduler::Task task) {
    auto once = std::make_shared<OnceResumer<void>>(guarded(context, std::move(task)));
    auto remote = connection.lock();
    if (!remote) {
        once->resume();
        return;
    }
    const Scheduler::TimerId deadline =
        context->scheduler.after(kAnswerFlushWaitSeconds, [once] { once->resume(); });
    remote->whenFlushed([context, once, deadline] {
        context->scheduler.post([context, once, deadline] {
            context->scheduler.cancel(deadline);
            once->resume();
        });
    });
}

// One admitted connection, as its service and its handlers see it.
struct AppConnection {
    std::weak_ptr<IpcConnection> connection;
    StatusBroadcaster::ConnectionIdentity identity = 0;
    bool closed = false;  // main loop only
};

// Serves the daemon protocol on one connection: each request becomes one task on the main loop,
// which asks the coordinator and replies from there, exactly once.
class DaemonXPCService final : public DaemonXPCProtocol {
  public:
    DaemonXPCService(std::shared_ptr<AppServiceContext> context,
                     std::shared_ptr<AppConnection> connection)
        : context_(std::move(context)), connection_(std::move(connection)) {}

    void status(DataReply reply) override {
        onMainLoop([context = context_, reply = std::move(reply)] {
            context->daemon.currentStatus(
                [reply](const DaemonStatus& status) { replyEncoded(status, reply); });
        });
    }

    void subscribe(DataReply reply) override {
        auto remote = connection_->connection.lock();
        if (!remote) {
            reply(std::nullopt, std::nullopt);
            return;
        }
        auto proxy = std::make_shared<AppXPCProxy>(std::move(remote));
        onMainLoop([context = context_, connection = connection_, proxy = std::move(proxy),
                    reply = std::move(reply)] {
            // A connection already gone must not linger as a subscriber.
            if (!connection->closed)
                context->broadcaster.add(proxy, connection->identity);
            context->daemon.currentStatus([context, connection, reply](const DaemonStatus& status) {
                replyEncoded(status, reply);
                // A replaced daemon may leave here: only once the answer is on its way.
                afterAnswerSent(context, connection->connection,
                                [context] { context->daemon.relaunchIfBinaryReplaced(); });
            });
        });
    }

    void forceReleaseAll(BoolReply reply) override {
        onMainLoop([context = context_, reply = std::move(reply)] {
            context->daemon.forceReleaseAll([reply] { reply(true); });
        });
    }

    void releaseAssertion(std::string key, BoolReply reply) override {
        onMainLoop([context = context_, key = std::move(key), reply = std::move(reply)] {
            context->daemon.releaseAssertion(key, [reply](bool existed) { reply(existed); });
        });
    }

    void setPaused(bool paused, BoolReply reply) override {
        onMainLoop([context = context_, paused, reply = std::move(reply)] {
            context->daemon.setPaused(paused, [reply] { reply(true); });
        });
    }

    void placeHold(std::optional<std::string> reason, double ttlSeconds,
                   std::optional<std::string> tool,
                   std::function<void(std::optional<std::string>, std::optional<std::string>)>
                       reply) override {
        // 0, negative and not-a-number all mean that no time was given.
        std::optional<double> ttl;
        if (ttlSeconds > 0)
            ttl = ttlSeconds;
        onMainLoop([context = context_, reason = std::move(reason), ttl, tool = std::move(tool),
                    reply = std::move(reply)] {
            context->daemon.placeHold(reason, ttl, std::nullopt, tool, false,
                                      [reply](const HoldResult& result) {
                                          switch (result.kind) {
                                              case HoldResult::Kind::placed:
                                                  reply(result.key, std::nullopt);
                                                  break;
                                              case HoldResult::Kind::rejected:
                                                  reply(std::nullopt, result.message);
                                                  break;
                                              case HoldResult::Kind::disabled:
                                                  reply(std::nullopt, kHoldsDisabledMessage);
                                                  break;
                                              case HoldResult::Kind::paused:
                                                  reply(std::nullopt, kPausedMessage);
                                                  break;
                                          }
                                      });
        });
    }

    void reloadSettings(BoolReply reply) override {
        onMainLoop([context = context_, reply = std::move(reply)] {
            context->daemon.reloadSettings();
            reply(true);
        });
    }

    void version(std::function<void(std::string)> reply) override {
        reply(std::string(VelantrixConstants::version));
    }

    void consumeAwaySummary(DataReply reply) override {
        onMainLoop([context = context_, reply = std::move(reply)] {
            // The summary is handed over, and so gone, whatever encoding it gives.
            const std::optional<AwaySummary> summary = context->daemon.consumeAwaySummary();
            if (!summary) {
                reply(std::nullopt, std::nullopt);
                return;
            }
            replyEncoded(*summary, reply);
        });
    }

  private:
    void onMainLoop(Scheduler::Task task) {
        context_->scheduler.post(guarded(context_, std::move(task)));
    }

    std::shared_ptr<AppServiceContext> context_;
    std::shared_ptr<AppConnection> connection_;
};

// The accept check, for a peer the caller check has trusted: exports a service for it and
// arranges for its subscription to go when the connection does.
bool admit(const std::shared_ptr<AppServiceContext>& context,
           const std::shared_ptr<IpcConnection>& connection) {
    auto state = std::make_shared<AppConnection>();
    state->connection = connection;
    state->identity = context->nextIdentity++;
    connection->setExportedObject(
        exportDaemonXPC(std::make_shared<DaemonXPCService>(context, state)));
    auto lost = [context, state] {
        context->scheduler.post([context, state] {
            state->closed = true;
            context->broadcaster.remove(state->identity);
        });
    };
    connection->setInvalidationHandler(lost);
    connection->setInterruptionHandler(lost);
    return true;
}

}  // namespace

AppXPCServer::AppXPCServer(asio::io_context& io, Scheduler& scheduler, DaemonOperations& daemon,
                           StatusBroadcaster& broadcaster, Options options)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "AppSocket"),
      io_(io),
      options_(std::move(options)),
      context_(std::make_shared<AppServiceContext>(scheduler, daemon, broadcaster, log_)) {
    if (options_.endpoint.path.empty())
        options_.endpoint = ipcEndpoint(VelantrixConstants::daemonMachServiceName);
    if (!options_.identities)
        options_.identities = std::make_shared<ProcCodeIdentitySource>();
}

AppXPCServer::~AppXPCServer() {
    if (listener_)
        listener_->stop();
}

const std::string& AppXPCServer::socketPath() const {
    return options_.endpoint.path;
}

void AppXPCServer::start() {
    IpcOptions ipc = ipcOptions(VelantrixConstants::daemonMachServiceName);
    ipc.maxQueuedBytes = options_.outboundLimitBytes;
    listener_ = IpcListener::bind(io_, options_.endpoint.path, options_.endpoint.mode, ipc);
    // The caller check reads the peer's files, which may be slow to answer: it runs away from the
    // main loop, within the listener's deadline. A refused peer is not logged here; it learns of
    // the refusal from the closed connection.
    listener_->setPeerCheck([identities = options_.identities](const PeerProcess& peer) {
        return CallerVerifier::isTrusted(*identities, peer);
    });
    listener_->setAcceptCheck([context = context_](const std::shared_ptr<IpcConnection>& c) {
        return admit(context, c);
    });
    listener_->resume();
    log_.info("app socket listening at " + listener_->path());
}

}  // namespace velantrix
