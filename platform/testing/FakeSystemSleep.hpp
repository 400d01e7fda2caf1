#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/SystemSleep.hpp"
#include "platform/testing/FakeEventSource.hpp"

namespace velantrix::testing {

// The system's sleep and wake notices as the test sends them; counts sleep requests. The
// notices are available from the start unless the test says otherwise before watch().
class FakeSystemSleep final : public SystemSleep {
  public:
    // When set, watch() reports the notices unavailable with this text.
    std::string watchFailure;
    // When set, sleepNow() answers with it.
    std::optional<SystemSleepError> sleepFailure;
    int sleepRequests = 0;

    std::unique_ptr<Subscription> watch(Handler onEvent, Availability onAvailability) override {
        auto watch = events_.subscribe(std::move(onEvent), std::move(onAvailability));
        events_.setAvailable(watchFailure.empty(), watchFailure);
        return watch;
    }
    void sleepNow(SleepAnswer done) override {
        ++sleepRequests;
        done(sleepFailure);
    }

    // One notice; false when nobody watches.
    bool send(Event event) { return events_.deliver(event); }
    // The notices stop (with why) or come back.
    bool setAvailable(bool available, const std::string& why = {}) {
        return events_.setAvailable(available, why);
    }

  private:
    FakeEventSource<Handler, Availability> events_;
};

}  // namespace velantrix::testing
