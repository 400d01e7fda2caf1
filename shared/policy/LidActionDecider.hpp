#pragma once

namespace velantrix {

// What to do when the lid closes: chime, lock the screen, start tracking what finishes while
// the user is away. Nothing of the three when nothing is being kept awake.
struct LidActionDecider {
    struct Decision {
        bool shouldChime = false;
        bool shouldLock = false;
        bool shouldBeginAwayTracking = false;
        friend bool operator==(const Decision&, const Decision&) = default;
    };
    // The neutral decision: all three false.
    static constexpr Decision none() { return {}; }

    static Decision decide(bool keepingAwake, bool lockOnLidClose, bool soundOnLidClose);
};

}  // namespace velantrix
