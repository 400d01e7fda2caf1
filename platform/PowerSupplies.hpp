#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Subscription.hpp"

namespace velantrix {

// One power source of the computer as the system describes it.
struct PowerSource {
    // What the charge figures count. Two batteries' figures add up only when they count the same.
    enum class Measure { energy, charge, percent };

    std::string name;
    // The computer's own battery (not a UPS, a mouse's or a headset's battery, nor mains power).
    bool internalBattery = false;
    // The charge now and when full, in one unit (energy, charge or percent); absent when the
    // source does not say or says something unreadable.
    std::optional<std::int64_t> currentCapacity;
    std::optional<std::int64_t> maxCapacity;
    Measure measure = Measure::percent;
    // The computer draws its power from this source (the battery is discharging).
    bool onBattery = false;
    // A mains adapter that is plugged in: the computer runs on mains power, whatever a battery's
    // firmware says of its discharging.
    bool mainsOnline = false;
    // What could not be read about a source that exists; empty when nothing went wrong.
    std::string problem;
};

// The computer's power sources, and notice of their changes.
class PowerSupplies {
  public:
    using Event = std::function<void()>;

    virtual ~PowerSupplies() = default;
    // Every source, in a fixed order (by name); empty when none can be listed. May run on two
    // threads at once (a read that a wedged driver holds up, and one behind it).
    virtual std::vector<PowerSource> read() = 0;
    // Calls onChange, on a thread of its own, whenever a source reports a change, until the
    // subscription is destroyed or the notices are lost. Throws std::runtime_error saying why
    // when no source of change notices can be opened.
    virtual std::unique_ptr<Subscription> watch(Event onChange, SourceLost onLost) = 0;
};

}  // namespace velantrix
