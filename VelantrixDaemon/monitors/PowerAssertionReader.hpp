#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/PowerAssertions.hpp"

namespace velantrix {

// Which processes hold a lock that keeps the system from idling or sleeping: an agent whose
// process tree holds one counts as busy.
class PowerAssertionReader {
  public:
    explicit PowerAssertionReader(PowerAssertions& assertions) : assertions_(assertions) {}

    // The kinds of lock that count ("sleep", "idle").
    static const std::set<std::string>& sleepAssertionTypes();

    // The process ids (1 or more) holding a blocking lock of one of those kinds; empty when the
    // locks cannot be listed. Never fails.
    std::set<std::int32_t> pidsHoldingSleepAssertions() const;

  private:
    PowerAssertions& assertions_;
};

}  // namespace velantrix
