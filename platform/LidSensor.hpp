#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Subscription.hpp"

namespace velantrix {

// One reading of the laptop lid switch.
struct LidReading {
    enum class Position { open, closed, noLid };
    Position position = Position::noLid;
    // Why the switch could not be read although one exists (then position is open); empty when
    // the reading is sound.
    std::string problem;
};

// The lid switch of a laptop: its position, and notice of every change.
class LidSensor {
  public:
    using Event = std::function<void()>;

    virtual ~LidSensor() = default;
    // May run on two threads at once (a read that a wedged driver holds up, and one behind it).
    virtual LidReading read() = 0;
    // Calls onEvent, on a thread of its own, whenever the switch reports anything (the caller
    // reads the position again), until the subscription is destroyed or the source is lost.
    // Throws std::runtime_error saying why when no source of lid events can be opened.
    virtual std::unique_ptr<Subscription> watch(Event onEvent, SourceLost onLost) = 0;
};

}  // namespace velantrix
