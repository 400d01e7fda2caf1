#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/LidSensor.hpp"

namespace velantrix::testing {

// A lid switch the test moves by hand. notify() delivers a change notice the way the real
// sensor's thread would (synchronously here).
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
        auto watch = std::make_unique<Watch>(*this);
        handler_ = std::move(onEvent);
        lost_ = std::move(onLost);
        return watch;
    }

    void set(LidReading::Position position) { reading = {position, {}}; }
    // Delivers one notice; false when nobody watches.
    bool notify() {
        if (!handler_)
            return false;
        handler_();
        return true;
    }
    bool watched() const { return static_cast<bool>(handler_); }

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
        explicit Watch(FakeLidSensor& sensor) : sensor(sensor) {}
        ~Watch() override {
            sensor.handler_ = nullptr;
            sensor.lost_ = nullptr;
        }
        FakeLidSensor& sensor;
    };
    Event handler_;
    SourceLost lost_;
};

}  // namespace velantrix::testing
