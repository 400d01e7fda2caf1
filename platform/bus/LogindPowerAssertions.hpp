#pragma once

#include <chrono>

#include "platform/PowerAssertions.hpp"

namespace velantrix {

// The inhibitor locks systemd-logind lists (ListInhibitors): each lock's what, mode and pid.
// Any failure (no bus, no logind, a slow answer, a reply of another shape) lists nothing.
class LogindPowerAssertions final : public PowerAssertions {
  public:
    explicit LogindPowerAssertions(std::chrono::milliseconds callTimeout = std::chrono::seconds(2))
        : callTimeout_(callTimeout) {}

    std::vector<PowerAssertion> list() override;

  private:
    std::chrono::milliseconds callTimeout_;
};

}  // namespace velantrix
