#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/PowerSupplies.hpp"

namespace velantrix::testing {

// Power sources the test sets by hand; counts reads and delivers change notices on demand.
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
    std::unique_ptr<Subscription> watch(Event onChange) override {
        if (!watchFailure.empty())
            throw std::runtime_error(watchFailure);
        handler_ = std::move(onChange);
        return std::make_unique<Watch>(*this);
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

    // Delivers one change notice; false when nobody watches.
    bool notify() {
        if (!handler_)
            return false;
        handler_();
        return true;
    }

  private:
    struct Watch final : Subscription {
        explicit Watch(FakePowerSupplies& fake) : fake(fake) {}
        ~Watch() override { fake.handler_ = nullptr; }
        FakePowerSupplies& fake;
    };
    Event handler_;
};

}  // namespace velantrix::testing
