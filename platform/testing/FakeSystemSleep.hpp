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

    std::unique_ptr<Subscription> watch(Handler onEvent) override {
        if (!watchFailure.empty())
            throw std::runtime_error(watchFailure);
        handler_ = std::move(onEvent);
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

  private:
    struct Watch final : Subscription {
        explicit Watch(FakeSystemSleep& fake) : fake(fake) {}
        ~Watch() override { fake.handler_ = nullptr; }
        FakeSystemSleep& fake;
    };
    Handler handler_;
};

}  // namespace velantrix::testing
