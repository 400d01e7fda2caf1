#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/SleepInhibitor.hpp"

namespace velantrix {

// Takes blocking inhibitor locks from the system's login manager without waiting for it.
class InhibitorLocks {
  public:
    // The lock taken (null when refused), or why not. A lock nobody takes up is handed back when
    // the last copy of the pointer goes.
    using Taken = std::function<void(std::shared_ptr<InhibitorLock> lock,
                                     std::optional<SleepInhibitorError> refusal)>;

    virtual ~InhibitorLocks() = default;
    // Asks for a lock as SleepInhibitor::inhibit does and hands done the outcome once: later,
    // possibly on a thread of its own; the caller never waits for the login manager.
    virtual void take(const std::string& what, const std::string& who, const std::string& why,
                      Taken done) = 0;
};

}  // namespace velantrix
