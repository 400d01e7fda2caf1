#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/Subscription.hpp"

namespace velantrix::testing {

// The watched side of a fake sensor: keeps the watcher's handler while its subscription lives,
// and delivers notices or the loss of the source when the test says so (synchronously, where the
// real sensor would call from its own thread).
template <typename Handler>
class FakeEventSource {
  public:
    std::unique_ptr<Subscription> subscribe(Handler handler, SourceLost lost) {
        handler_ = std::move(handler);
        lost_ = std::move(lost);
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

    // Tells the watcher the source went away; false when nobody watches.
    bool lose(const std::string& why) {
        if (!lost_)
            return false;
        auto lost = std::move(lost_);
        handler_ = nullptr;
        lost_ = nullptr;
        lost(why);
        return true;
    }

    bool watched() const { return static_cast<bool>(handler_); }

  private:
    struct Watch final : Subscription {
        explicit Watch(FakeEventSource& source) : source(source) {}
        ~Watch() override {
            source.handler_ = nullptr;
            source.lost_ = nullptr;
        }
        FakeEventSource& source;
    };

    Handler handler_;
    SourceLost lost_;
};

}  // namespace velantrix::testing
