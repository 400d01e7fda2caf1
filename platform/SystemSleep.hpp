#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Subscription.hpp"

namespace velantrix {

// Why the system could not be asked to sleep. code is an errno value.
class SystemSleepError : public std::runtime_error {
  public:
    SystemSleepError(int code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// The system's sleep and wake notices, and the request to sleep now.
class SystemSleep {
  public:
    enum class Event { willSleep, hasWoken };
    using Handler = std::function<void(Event)>;
    // The refusal of a sleep request; absent when the system took it.
    using SleepAnswer = std::function<void(std::optional<SystemSleepError>)>;

    virtual ~SystemSleep() = default;
    // Calls onEvent, on a thread of its own, before every system sleep and after every wake,
    // until the subscription is destroyed; the system does not wait for an answer. Whether the
    // notices can be had is told through onAvailability, later and again whenever it changes:
    // a lost source is watched again once it is back. Never waits for the system.
    virtual std::unique_ptr<Subscription> watch(Handler onEvent, Availability onAvailability) = 0;
    // Asks the system to sleep now and hands done the refusal, if any (also when the request
    // cannot be made), once: at once or later, possibly on a thread of its own, so the caller
    // never waits for the system.
    virtual void sleepNow(SleepAnswer done) = 0;
};

}  // namespace velantrix
