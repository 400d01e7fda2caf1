#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/PowerSupplies.hpp"
#include "platform/testing/FakeEventSource.hpp"

namespace velantrix::testing {

// Power sources the test sets by hand; counts reads; notify() and lose() act as the real
// source's thread would.
class FakePowerSupplies final : public PowerSupplies {
  public:
    std::vector<PowerSource> sources;
    // When set, watch() throws with this text.
    std::string watchFailure;
    int reads = 0;

    std::vector<PowerSource> read() override {
        ++reads;
        return sources;
    }
    std::unique_ptr<Subscription> watch(Event onChange, SourceLost onLost) override {
        if (!watchFailure.empty())
            throw std::runtime_error(watchFailure);
        return events_.subscribe(std::move(onChange), std::move(onLost));
    }

    // One internal battery at current of max.
    void setBattery(std::int64_t current, std::int64_t max, bool onBattery) {
        sources = {battery(current, max, onBattery)};
    }
    static PowerSource battery(std::int64_t current, std::int64_t max, bool onBattery) {
        PowerSource s;
        s.name = "BAT0";
        s.internalBattery = true;
        s.currentCapacity = current;
        s.maxCapacity = max;
        s.onBattery = onBattery;
        return s;
    }

    // One change notice; false when nobody watches.
    bool notify() { return events_.deliver(); }
    bool lose(const std::string& why) { return events_.lose(why); }

  private:
    FakeEventSource<Event> events_;
};

}  // namespace velantrix::testing
