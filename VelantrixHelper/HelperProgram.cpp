#include "VelantrixHelper/HelperProgram.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "VelantrixHelper/HelperVersion.hpp"
#include "platform/ProcessExit.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

HelperProgram::HelperProgram(asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      workers_(std::make_shared<asio::thread_pool>(4)),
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
    IpcOptions ipc = ipcOptions(VelantrixConstants::helperMachServiceName);
    if (options_.inheritedSocket)
        listener_ = IpcListener::adopt(io_, *options_.inheritedSocket, ipc);
    else
        listener_ = IpcListener::bind(io_, options_.endpoint, ipc);
    log_.notice("helper " + HelperVersion::current() + " starting — uid=" +
                std::to_string(realUserId()) + ", listening on " + listener_->path());

    blocker_ = options_.makeBlocker();
    HelperListenerDelegate::Parts parts;
    parts.blocker = blocker_;
    parts.identities = options_.identities;
    parts.staleness = std::move(staleness);
    parts.blockingWork = [workers = workers_](std::function<void()> task) {
        asio::post(*workers, std::move(task));
    };
    parts.exit = options_.exit;
    parts.schedule = [&io = io_, workers = workers_](double delay, std::function<void()> task) {
        asio::post(io, [&io, workers, delay, task = std::move(task)]() mutable {
            auto timer = std::make_shared<asio::steady_timer>(
                io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(delay)));
            timer->async_wait([workers, timer, task = std::move(task)](const asio::error_code& e) {
                if (!e)
                    asio::post(*workers, task);
            });
        });
    };
    parts.deadManDelaySeconds = options_.deadManDelaySeconds;
    parts.silenceLimitSeconds = options_.silenceLimitSeconds;
    parts.handOverGraceSeconds = options_.handOverGraceSeconds;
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
