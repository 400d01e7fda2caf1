/*
 * Turns the lister's power assertions into the set of process ids that block sleep or idling. The
 * lister answers asynchronously, and done runs wherever that answer arrives.
 */
#include "VelantrixDaemon/monitors/PowerAssertionReader.hpp"

#include <sstream>
#include <utility>

namespace velantrix {

const std::set<std::string>& PowerAssertionReader::sleepAssertionTypes() {
    static const std::set<std::string> types = {"sleep", "idle"};
    return types;
}

void PowerAssertionReader::pidsHoldingSleepAssertions(Holders done) const {
    assertions_.list([done = std::move(done)](std::vector<PowerAssertion> locks) {
        done(sleepAssertionHolders(locks));
    });
}

std::set<std::int32_t> PowerAssertionReader::sleepAssertionHolders(
    const std::vector<PowerAssertion>& locks) {
    std::set<std::int32_t> pids;
    for (const PowerAssertion& assertion : locks) {
        // A what of "display:idle" is split at colons, so idle makes its pid count. Pids below 1
        // and non-block modes never count, and a pid already found is skipped.
        if (assertion.pid < 1 || assertion.mode != "block" || pids.count(assertion.pid))
            continue;
        std::stringstream kinds(assertion.what);
        std::string kind;
        while (std::getline(kinds, kind, ':')) {
            if (sleepAssertionTypes().count(kind)) {
                pids.insert(assertion.pid);
                break;
            }
        }
    }
    return pids;
}

}  // namespace velantrix
