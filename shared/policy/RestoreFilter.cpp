#include "shared/policy/RestoreFilter.hpp"

#include "shared/model/PathComponents.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {

std::optional<double> RestoreFilter::bootTime(const ProcessTable& table) {
    return table.bootTime();
}

RestoreFilter::Outcome RestoreFilter::filter(const std::vector<Assertion>& assertions,
                                             std::optional<double> bootTime,
                                             const ExecutablePath& executablePath) {
    Outcome outcome;
    for (const auto& assertion : assertions) {
        bool keep = false;
        if (bootTime && assertion.acquiredAt < *bootTime) {
            keep = false;
        } else if (assertion.pid < 1) {
            keep = true;
        } else {
            const auto path = executablePath(assertion.pid);
            keep = path && processNameMatches(assertion.processName, *path);
        }
        (keep ? outcome.kept : outcome.dropped).push_back(assertion);
    }
    return outcome;
}

bool RestoreFilter::processNameMatches(std::string_view name, std::string_view path) {
    const std::string lowered = text::lowercased(name);
    if (text::graphemeCount(lowered) <= 2)
        return true;
    for (const auto component : path::components(path)) {
        const std::string part = text::lowercased(component);
        if (text::graphemeCount(part) < 3)
            continue;
        if (part.find(lowered) != std::string::npos || lowered.find(part) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace velantrix
