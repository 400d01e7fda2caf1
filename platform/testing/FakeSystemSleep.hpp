#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/SystemSleep.hpp"

namespace velantrix::testing {

// The system's sleep and wake notices as the test sends them; counts sleep requests.
class FakeSystemSleep final : public SystemSleep {
  public:
    // When set, watch() throws with this text.
    std::string watchFailure;
    // When set, sleepNow() throws it.
    std::optional<SystemSleepError> sleepFailure;
    int sleepRequests = 0;

    std::unique_ptr<Subscription> watch(Handler onEvent, SourceLost onLost) override {
        if (!watchFailure.empty())
            throw std::runtime_error(watchFailure);
        handler_ = std::move(onEvent);
        lost_ = std::move(onLost);
        return std::make_unique<Watch>(*this);
    }
    void sleepNow() override {
        ++sleepRequests;
        if (sleepFailure)
            throw *sleepFailure;
    }

    // Delivers one notice; false when nobody watches.
    bool send(Event event) {
        if (!handler_)
            return false;
        handler_(event);
        return true;
    }

    // Tells the watcher its source went away, as the real sensor's thread would; false when
    // nobody watches.
    bool lose(const std::string& why) {
        if (!lost_)
            return false;
        auto lost = std::move(lost_);
        handler_ = nullptr;
        lost(why);
        return true;
    }

  private:
    struct Watch final : Subscription {
        explicit Watch(FakeSystemSleep& fake) : fake(fake) {}
        ~Watch() override {
            fake.handler_ = nullptr;
            fake.lost_ = nullptr;
        }
        FakeSystemSleep& fake;
    };
    Handler handler_;
    SourceLost lost_;
};

}  // namespace velantrix::testing
