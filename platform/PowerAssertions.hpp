#pragma once

#include <cstdint>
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
    virtual ~PowerAssertions() = default;
    // Every lock; empty when they cannot be listed.
    virtual std::vector<PowerAssertion> list() = 0;
};

}  // namespace velantrix
