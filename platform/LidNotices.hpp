#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Subscription.hpp"

namespace velantrix {

// Someone other than the lid switch itself who says when the lid moves: a system service that
// reads the switch for every user (the login manager, the power daemon). The position is read
// from the switch (LidSensor) after each notice.
class LidNotices {
  public:
    using Event = std::function<void()>;

    virtual ~LidNotices() = default;
    // Who gives the notices, for the log.
    virtual std::string name() const = 0;
    // Calls onEvent whenever the source says the lid moved, and onAvailability each time its
    // notices start or stop (a source that does not announce lid changes is unavailable), all
    // on a thread of the source's own, until the subscription is destroyed. Never waits for the
    // source and never throws.
    virtual std::unique_ptr<Subscription> watch(Event onEvent, Availability onAvailability) = 0;
};

}  // namespace velantrix
