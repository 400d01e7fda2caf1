#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velantrix {

// One lock a process holds against the system's sleep or idle behaviour.
struct PowerAssertion {
    std::int32_t pid = 0;
    // What the lock holds off, in the system's words: a colon-separated list such as "sleep:idle".
    std::string what;
    // "block" (held until released) or "delay" (only postpones).
    std::string mode;
};

// The sleep and idle locks every process holds now.
class PowerAssertions {
  public:
    using Listed = std::function<void(std::vector<PowerAssertion>)>;

    virtual ~PowerAssertions() = default;
    // Asks for every lock and hands them to done, once: at once or later, possibly on a thread
    // of the lister's own, so the caller never waits for the system; empty when they cannot be
    // listed. A lister destroyed before the answer came may drop it.
    virtual void list(Listed done) = 0;
};

}  // namespace velantrix
