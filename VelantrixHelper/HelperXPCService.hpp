#pragma once

#include <functional>
#include <memory>

#include "VelantrixHelper/SleepBlocker.hpp"
#include "platform/Logger.hpp"
#include "shared/model/ExecutableStaleness.hpp"
#include "shared/model/XPCInterfaces.hpp"

namespace velantrix {

// What the helper serves on one admitted connection. Requests that wait for the sleep blocker
// (an apply can take seconds) run on the blocking-work executor, so the main loop goes on
// accepting and answering meanwhile; replies are sent from there.
class HelperXPCService final : public HelperXPCProtocol,
                               public std::enable_shared_from_this<HelperXPCService> {
  public:
    // Runs a task away from the main loop.
    using Executor = std::function<void(std::function<void()>)>;
    // Ends the process with a status once the replies already given have been sent.
    using Exit = std::function<void(int status)>;

    // blockApplied, when given, runs on the blocking-work executor after every request to block,
    // whether it succeeded or left only the idle lock held.
    HelperXPCService(std::shared_ptr<SleepBlocker> blocker, ExecutableStaleness staleness,
                     Executor blockingWork, Exit exit, std::function<void()> blockApplied = {});

    void setSleepBlocked(
        bool blocked,
        std::function<void(bool isBlocked, std::optional<DomainError> error)> reply) override;
    void sleepBlockedState(std::function<void(bool isBlocked)> reply) override;
    void version(std::function<void(std::string version)> reply) override;

    // When the executable was replaced and nothing is blocked: log and exit 0.
    void exitIfStale();

  private:
    std::shared_ptr<SleepBlocker> blocker_;
    ExecutableStaleness staleness_;
    Executor blockingWork_;
    Exit exit_;
    std::function<void()> blockApplied_;
    Logger log_;
};

}  // namespace velantrix
