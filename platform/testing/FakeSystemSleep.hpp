#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/SystemSleep.hpp"
#include "platform/testing/FakeEventSource.hpp"

namespace velantrix::testing {

// The system's sleep and wake notices as the test sends them; counts sleep requests.
class FakeSystemSleep final : public SystemSleep {
  public:
    // When set, watch() throws with this text.
    std::string watchFailure;
    // When set, sleepNow() answers with it.
    std::optional<SystemSleepError> sleepFailure;
    int sleepRequests = 0;

    std::unique_ptr<Subscription> watch(Handler onEvent, SourceLost onLost) override {
        if (!watchFailure.empty())
            throw std::runtime_error(watchFailure);
        return events_.subscribe(std::move(onEvent), std::move(onLost));
    }
    void sleepNow(SleepAnswer done) override {
        ++sleepRequests;
        done(sleepFailure);
    }

    // One notice; false when nobody watches.
    bool send(Event event) { return events_.deliver(event); }
    bool lose(const std::string& why) { return events_.lose(why); }

  private:
    FakeEventSource<Handler> events_;
};

}  // namespace velantrix::testing
