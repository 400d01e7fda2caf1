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
    std::unique_ptr<Subscription> watch(Event onChange, SourceLost onLost) override {
        if (!watchFailure.empty())
            throw std::runtime_error(watchFailure);
        handler_ = std::move(onChange);
        lost_ = std::move(onLost);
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
        explicit Watch(FakePowerSupplies& fake) : fake(fake) {}
        ~Watch() override {
            fake.handler_ = nullptr;
            fake.lost_ = nullptr;
        }
        FakePowerSupplies& fake;
    };
    Event handler_;
    SourceLost lost_;
};

}  // namespace velantrix::testing
