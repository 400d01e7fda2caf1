#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "VelantrixHelper/SleepBlocker.hpp"
#include "platform/Logger.hpp"
#include "platform/PeerLineLimit.hpp"
#include "shared/model/ExecutableStaleness.hpp"
#include "shared/model/XPCInterfaces.hpp"

namespace velantrix {

// What the helper serves on one admitted connection, for the user (peer uid) behind it. Requests
// to block or unblock count at once, in the order they arrive (the main loop's order); their
// applies, which wait for the sleep blocker (an apply can take seconds), run on the blocking-work
// executor, so the main loop goes on accepting and answering meanwhile. Replies are sent from
// there, in the order the requests came.
class HelperXPCService final : public HelperXPCProtocol,
                               public std::enable_shared_from_this<HelperXPCService> {
  public:
    // Runs a task away from the main loop.
    using Executor = std::function<void(std::function<void()>)>;
    // Ends the process with a status once the replies already given have been sent.
    using Exit = std::function<void(int status)>;
    // Told of each request: one that leaves the user wanting the block with its number
    // (SleepBlocker::lastRequest) and whether a daemon that exits handed its block over (the
    // wish lasts only for as long as the user keeps asking for it, or for the grace), one that
    // lifts the user's wish without a number.
    using WishKept = std::function<void(std::optional<std::uint64_t> request, bool handedOver)>;

    HelperXPCService(std::shared_ptr<SleepBlocker> blocker, std::uint32_t user,
                     ExecutableStaleness staleness, Executor blockingWork, Exit exit,
                     WishKept wishKept = {}, std::shared_ptr<PeerLineLimit> peerLines = {});

    void setSleepBlocked(bool blocked, BlockReply reply) override;
    void sleepBlockedState(std::function<void(bool isBlocked)> reply) override;
    void version(std::function<void(std::string version)> reply) override;
    void handOverSleepBlock(BlockReply reply) override;

    // When the executable was replaced, nothing is blocked and nobody wants the block: log and
    // exit 0.
    void exitIfStale();

  private:
    // Takes the user's wish now and queues its apply; the reply follows it.
    void request(bool blocked, bool handedOver, BlockReply reply);

    std::shared_ptr<SleepBlocker> blocker_;
    ExecutableStaleness staleness_;
    Executor blockingWork_;
    Exit exit_;
    WishKept wishKept_;
    std::shared_ptr<PeerLineLimit> peerLines_;
    std::uint32_t user_;
    Logger log_;
    // A version request's stale check is waiting for the blocking-work executor.
    std::atomic<bool> staleCheckWaiting_{false};
};

}  // namespace velantrix
