#pragma once

#include <memory>
#include <string>

#include "platform/LidNotices.hpp"
#include "platform/testing/FakeEventSource.hpp"

namespace velantrix::testing {

// A service's lid notices as the test sends them; unavailable until the test says otherwise.
class FakeLidNotices final : public LidNotices {
  public:
    explicit FakeLidNotices(std::string name = "a service") : name_(std::move(name)) {}

    std::string name() const override { return name_; }
    std::unique_ptr<Subscription> watch(Event onEvent, Availability onAvailability) override {
        return events_.subscribe(std::move(onEvent), std::move(onAvailability));
    }

    // One notice that the lid moved; false when nobody watches.
    bool notify() { return events_.deliver(); }
    bool setAvailable(bool available, const std::string& why = {}) {
        return events_.setAvailable(available, why);
    }
    bool watched() const { return events_.watched(); }

  private:
    std::string name_;
    FakeEventSource<Event, Availability> events_;
};

}  // namespace velantrix::testing
