#pragma once

#include <chrono>
#include <vector>

#include "platform/BackgroundWork.hpp"
#include "platform/PowerAssertions.hpp"

namespace velantrix {

// The inhibitor locks systemd-logind lists (ListInhibitors): each lock's what, mode and pid.
// Any failure (no bus, no logind, a slow answer, a reply of another shape) lists nothing.
class LogindPowerAssertions final : public PowerAssertions {
  public:
    explicit LogindPowerAssertions(std::chrono::milliseconds callTimeout = std::chrono::seconds(2))
        : callTimeout_(callTimeout) {}

    // Asks on a thread of its own and calls done there; the destructor waits for a question
    // still on its way (at most about the call's time-out).
    void list(Listed done) override;
    // Asks on the caller's thread and waits for the answer.
    std::vector<PowerAssertion> listNow() const;

  private:
    std::chrono::milliseconds callTimeout_;
    ThreadBackgroundWork work_;
};

}  // namespace velantrix
