#pragma once

#include <vector>

#include "platform/PowerAssertions.hpp"

namespace velantrix::testing {

// Sleep and idle locks the test sets by hand.
class FakePowerAssertions final : public PowerAssertions {
  public:
    std::vector<PowerAssertion> assertions;
    int reads = 0;

    std::vector<PowerAssertion> list() override {
        ++reads;
        return assertions;
    }
};

}  // namespace velantrix::testing
