#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/LidSensor.hpp"
#include "platform/testing/FakeEventSource.hpp"

namespace velantrix::testing {

// A lid switch the test moves by hand; notify() and lose() act as the real sensor's thread would.
class FakeLidSensor final : public LidSensor {
  public:
    LidReading reading{LidReading::Position::open, {}};
    // When set, watch() throws with this text.
    std::string watchFailure;
    int reads = 0;

    LidReading read() override {
        ++reads;
        return reading;
    }
    std::unique_ptr<Subscription> watch(Event onEvent, SourceLost onLost) override {
        if (!watchFailure.empty())
            throw std::runtime_error(watchFailure);
        return events_.subscribe(std::move(onEvent), std::move(onLost));
    }

    void set(LidReading::Position position) { reading = {position, {}}; }
    // One change notice; false when nobody watches.
    bool notify() { return events_.deliver(); }
    bool lose(const std::string& why) { return events_.lose(why); }
    bool watched() const { return events_.watched(); }

  private:
    FakeEventSource<Event> events_;
};

}  // namespace velantrix::testing
