#include "VelantrixHelper/HelperProgram.hpp"

#include <string>
#include <utility>

#include <asio/post.hpp>

#include "VelantrixHelper/HelperVersion.hpp"
#include "platform/ProcessExit.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

HelperProgram::HelperProgram(asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      workers_(std::make_shared<asio::thread_pool>(4)),
      timers_(std::make_shared<AsioScheduler>(io)),
      log_(std::string(VelantrixConstants::helperIdentifier), "Boot") {}

HelperProgram::~HelperProgram() {
    if (listener_)
        listener_->stop();
    workers_->join();
}

const std::string& HelperProgram::socketPath() const {
    return listener_->path();
}

void HelperProgram::start() {
    if (realUserId() == 0 && !options_.identities->ownIdentity().team)
        log_.error(
            "the helper's executable or its folder can be changed by others than its "
            "owner — callers are trusted by their program name alone");
    // Taken before anything slow (the socket, the first call to logind): an update that lands
    // while the helper is still starting must not go unnoticed for the rest of its life.
    ExecutableStaleness staleness;
    // The main loop's timers, set and called off on the main loop (they are asked for from any
    // thread): one called off leaves no wake-up behind. Tasks run on the workers.
    HelperListenerDelegate::Scheduler schedule = [&io = io_, workers = workers_,
                                                  weakTimers = std::weak_ptr(timers_)](
                                                     double delay, std::function<void()> task) {
        auto id = std::make_shared<Scheduler::TimerId>(0);
        asio::post(io, [workers, weakTimers, id, delay, task = std::move(task)]() mutable {
            if (auto timers = weakTimers.lock())
                *id = timers->after(
                    delay, [workers, task = std::move(task)] { asio::post(*workers, task); });
        });
        return std::function<void()>([&io, weakTimers, id] {
            asio::post(io, [weakTimers, id] {
                if (auto timers = weakTimers.lock())
                    timers->cancel(*id);
            });
        });
    };
    auto peerLines = std::make_shared<PeerLineLimit>(
        Logger(std::string(VelantrixConstants::helperIdentifier), "Log"), options_.peerLines,
        [schedule](double delay, std::function<void()> task) { schedule(delay, std::move(task)); });
    IpcOptions ipc = ipcOptions(VelantrixConstants::helperMachServiceName);
    ipc.peerLines = peerLines;
    if (options_.inheritedSocket)
        listener_ = IpcListener::adopt(io_, *options_.inheritedSocket, ipc);
    else
        listener_ = IpcListener::bind(io_, options_.endpoint, ipc);
    log_.notice("helper " + HelperVersion::current() + " starting — uid=" +
                std::to_string(realUserId()) + ", listening on " + listener_->path());

    blocker_ = options_.makeBlocker();
    blocker_->setPeerLines(peerLines);
    HelperListenerDelegate::Parts parts;
    parts.blocker = blocker_;
    parts.identities = options_.identities;
    parts.staleness = std::move(staleness);
    parts.blockingWork = [workers = workers_](std::function<void()> task) {
        asio::post(*workers, std::move(task));
    };
    parts.exit = options_.exit;
    parts.schedule = std::move(schedule);
    parts.peerLines = peerLines;
    parts.deadManDelaySeconds = options_.deadManDelaySeconds;
    parts.silenceLimitSeconds = options_.silenceLimitSeconds;
    parts.handOverGraceSeconds = options_.handOverGraceSeconds;
    parts.maxDescriptorsRead = options_.maxDescriptorsRead;
    parts.checkShareOfOneCpu = options_.checkShareOfOneCpu;
    parts.socketPath = listener_->path();
    delegate_ = std::make_shared<HelperListenerDelegate>(std::move(parts));

    // The caller check reads the peer's files: away from the main loop, with a deadline.
    listener_->setPeerCheck(
        [delegate = delegate_](const PeerProcess& peer) { return delegate->verify(peer); });
    listener_->setAcceptCheck([delegate = delegate_](const std::shared_ptr<IpcConnection>& c) {
        return delegate->admit(c);
    });
    listener_->resume();
}

void HelperProgram::terminate() {
    log_.notice("SIGTERM — clearing sleep block before exit");
    if (!blocker_) {
        options_.exit(0);
        return;
    }
    // Leaves under the blocker's lock: a request still queued cannot block again meanwhile.
    blocker_->liftEverything([this] { options_.exit(0); });
}

}  // namespace velantrix
