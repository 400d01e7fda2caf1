#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velantrix {

// A display that is attached and switched on.
struct OnlineDisplay {
    // The connector's name, as in "card0-eDP-1".
    std::string name;
    // A panel built into the machine (eDP, LVDS, DSI).
    bool builtIn = false;
    // Its power saving has turned it off.
    bool asleep = false;
    friend bool operator==(const OnlineDisplay&, const OnlineDisplay&) = default;
};

// What waking a sleeping display came to.
struct DisplayWakeResult {
    enum class Kind {
        woken,
        // The system offers no way to do it here (detail says why).
        unavailable,
        failed,
    };
    Kind kind = Kind::woken;
    std::string detail;
};

// The machine's displays: which are attached, whether they sleep, and a way to wake them.
class Displays {
  public:
    virtual ~Displays() = default;
    // The attached displays in a stable order (the first one is the main display), or absent
    // when they cannot be listed.
    virtual std::optional<std::vector<OnlineDisplay>> onlineDisplays() const = 0;
    // Declares user activity so that sleeping displays turn on.
    virtual DisplayWakeResult wake() = 0;
};

}  // namespace velantrix
