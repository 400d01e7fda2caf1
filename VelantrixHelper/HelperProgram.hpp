#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "VelantrixHelper/HelperListenerDelegate.hpp"
#include "VelantrixHelper/SleepBlocker.hpp"
#include "platform/AsioScheduler.hpp"
#include "platform/CodeIdentity.hpp"
#include "platform/Logger.hpp"
#include "platform/PeerLineLimit.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "platform/ipc/IpcListener.hpp"

namespace velantrix {

// The helper's start-up and SIGTERM, over an io_context that the caller runs on the main
// thread. Waits on the sleep blocker happen on a small pool of worker threads.
class HelperProgram {
  public:
    struct Options {
        // Builds the sleep blocker; building it clears a closed-lid block left behind.
        std::function<std::shared_ptr<SleepBlocker>()> makeBlocker;
        std::shared_ptr<const CodeIdentitySource> identities;
        // Where to listen, unless systemd handed over a listening socket.
        IpcEndpoint endpoint;
        std::optional<int> inheritedSocket;
        double deadManDelaySeconds = HelperListenerDelegate::kDeadManDelaySeconds;
        double silenceLimitSeconds = HelperListenerDelegate::kSilenceLimitSeconds;
        double handOverGraceSeconds = HelperListenerDelegate::kHandOverGraceSeconds;
        // The most descriptors of a peer's user that its caller check looks through, and the share
        // of one CPU that the checks of one user may use together.
        std::size_t maxDescriptorsRead = HelperListenerDelegate::kMaxDescriptorsRead;
        double checkShareOfOneCpu = HelperListenerDelegate::kCheckShareOfOneCpu;
        // How many lines each user's peers may cause in the log.
        PeerLineLimit::Budget peerLines;
        // Ends the process; the real one flushes the log and leaves at once.
        std::function<void(int status)> exit;
    };

    HelperProgram(asio::io_context& io, Options options);

    ~HelperProgram();
    HelperProgram(const HelperProgram&) = delete;
    HelperProgram& operator=(const HelperProgram&) = delete;

    // Logs the start, takes the socket, builds the blocker (clearing any stale block) and only
    // then starts accepting. Throws when the socket cannot be had.
    void start();
    // SIGTERM: waits for an apply in progress, lifts the block, exits 0.
    void terminate();

    const std::shared_ptr<SleepBlocker>& blocker() const { return blocker_; }
    const std::shared_ptr<HelperListenerDelegate>& delegate() const { return delegate_; }
    const std::string& socketPath() const;

  private:
    asio::io_context& io_;
    Options options_;
    std::shared_ptr<asio::thread_pool> workers_;
    // The delegate's timers; its tasks reach them only while the program lives.
    std::shared_ptr<AsioScheduler> timers_;
    Logger log_;
    std::shared_ptr<IpcListener> listener_;
    std::shared_ptr<SleepBlocker> blocker_;
    std::shared_ptr<HelperListenerDelegate> delegate_;
};

}  // namespace velantrix
