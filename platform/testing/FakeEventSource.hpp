#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Subscription.hpp"

namespace velantrix::testing {

// The watched side of a fake sensor: keeps the watcher's handlers while its subscription lives,
// and delivers notices, the loss of the source (Status SourceLost) or the coming and going of
// its notices (Status Availability) when the test says so (synchronously, where the real sensor
// would call from its own thread).
template <typename Handler, typename Status = SourceLost>
class FakeEventSource {
  public:
    std::unique_ptr<Subscription> subscribe(Handler handler, Status status) {
        handler_ = std::move(handler);
        status_ = std::move(status);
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

    // Tells the watcher the source went away, for good; false when nobody watches.
    bool lose(const std::string& why) requires std::is_same_v<Status, SourceLost> {
        if (!status_)
            return false;
        auto lost = std::move(status_);
        handler_ = nullptr;
        status_ = nullptr;
        lost(why);
        return true;
    }

    // Tells the watcher that the notices start or stop; false when nobody watches.
    bool setAvailable(bool available,
                      const std::string& why = {}) requires std::is_same_v<Status, Availability> {
        if (!status_)
            return false;
        status_(available, why);
        return true;
    }

    bool watched() const { return static_cast<bool>(handler_); }

  private:
    struct Watch final : Subscription {
        explicit Watch(FakeEventSource& source) : source(source) {}
        ~Watch() override {
            source.handler_ = nullptr;
            source.status_ = nullptr;
        }
        FakeEventSource& source;
    };

    Handler handler_;
    Status status_;
};

}  // namespace velantrix::testing
