#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/PowerAssertions.hpp"

namespace velantrix {

// Which processes hold a lock that keeps the system from idling or sleeping: an agent whose
// process tree holds one counts as busy.
class PowerAssertionReader {
  public:
    using Holders = std::function<void(std::set<std::int32_t>)>;

    explicit PowerAssertionReader(PowerAssertions& assertions) : assertions_(assertions) {}

    // The kinds of lock that count ("sleep", "idle").
    static const std::set<std::string>& sleepAssertionTypes();

    // Hands done the process ids (1 or more) holding a blocking lock of one of those kinds;
    // empty when the locks cannot be listed. Never fails. done runs where the lister answers (at
    // once, or later on the lister's own thread).
    void pidsHoldingSleepAssertions(Holders done) const;

    // Those process ids among the given locks.
    static std::set<std::int32_t> sleepAssertionHolders(const std::vector<PowerAssertion>& locks);

  private:
    PowerAssertions& assertions_;
};

}  // namespace velantrix
