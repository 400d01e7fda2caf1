#include "VelantrixDaemon/monitors/PowerAssertionReader.hpp"

#include <sstream>

namespace velantrix {

const std::set<std::string>& PowerAssertionReader::sleepAssertionTypes() {
    static const std::set<std::string> types = {"sleep", "idle"};
    return types;
}

std::set<std::int32_t> PowerAssertionReader::pidsHoldingSleepAssertions() const {
    std::set<std::int32_t> pids;
    for (const PowerAssertion& assertion : assertions_.list()) {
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
