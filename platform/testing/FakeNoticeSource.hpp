#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/Subscription.hpp"

namespace velantrix::testing {

// The watched side of a fake source whose notices come and go: keeps the watcher's handlers while
// its subscription lives, and delivers notices and changes of availability when the test says so
// (synchronously, where the real source would call from its own thread).
template <typename Handler>
class FakeNoticeSource {
  public:
    std::unique_ptr<Subscription> subscribe(Handler handler, Availability availability) {
        handler_ = std::move(handler);
        availability_ = std::move(availability);
        return std::make_unique<Watch>(*this);
    }

    // Delivers one notice; false when nobody watches.
    template <typename... Args>
    bool deliver(Args&&... args) {
        if (!handler_)
            return false;
        handler_(std::forward<Args>(args)...);
        return true;
    }

    // Tells the watcher that the notices start or stop; false when nobody watches.
    bool setAvailable(bool available, const std::string& why = {}) {
        if (!availability_)
            return false;
        availability_(available, why);
        return true;
    }

    bool watched() const { return static_cast<bool>(handler_); }

  private:
    struct Watch final : Subscription {
        explicit Watch(FakeNoticeSource& source) : source(source) {}
        ~Watch() override {
            source.handler_ = nullptr;
            source.availability_ = nullptr;
        }
        FakeNoticeSource& source;
    };

    Handler handler_;
    Availability availability_;
};

}  // namespace velantrix::testing
