#pragma once

#include <cstdint>
#include <functional>

namespace velantrix {

// Tells when watched processes exit, without polling: one registration per process id, waited
// on by a thread of its own.
class ProcessExitSource {
  public:
    using Notify = std::function<void(std::int32_t pid)>;

    virtual ~ProcessExitSource() = default;

    // Makes the wait queue and starts the waiting thread, which calls notify once for every
    // registered process id that exits, then forgets the registration. False when no queue can
    // be made (nothing will ever be reported then). Called once.
    virtual bool start(Notify notify) = 0;
    // Registers a one-time exit event for the process. False when it cannot be registered
    // because the process is already gone (or never existed); a process that lives on but cannot
    // be registered (out of descriptors, say) is not reported as gone: true, and its exit may go
    // unseen. A process id may be registered again once its exit has been reported.
    virtual bool watch(std::int32_t pid) = 0;
    // Stops the waiting thread and drops every registration; no notify runs after it returns.
    // Idempotent.
    virtual void stop() = 0;
};

}  // namespace velantrix
