/*
 * Decides which saved assertions survive a restore. filter drops those acquired before boot or
 * whose process no longer looks like the one that took them. unexpired drops expired ones.
 * withinLimits caps the total and per-process counts, keeping the newest. Each returns kept and
 * dropped lists in input order.
 */
#include "shared/policy/RestoreFilter.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "shared/model/PathComponents.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {

std::optional<double> RestoreFilter::bootTime(const ProcessTable& table) {
    return table.bootTime();
}

RestoreFilter::Outcome RestoreFilter::filter(const std::vector<Assertion>& assertions,
                                             std::optional<double> bootTime,
                                             const ExecutablePath& executablePath,
                                             const StartTime& startTime) {
    Outcome outcome;
    for (const auto& assertion : assertions) {
        bool keep = false;
        // An assertion acquired before the last boot cannot belong to any process running now,
        // whatever its pid.
        if (bootTime && assertion.acquiredAt < *bootTime) {
            keep = false;
        } else if (assertion.pid < 1) {
            keep = true;
        } else if (assertion.processStartTime) {
            // The process name is the tool's name, not the program's: the start time tells.
            keep = startTime(assertion.pid) == assertion.processStartTime;
        } else {
            const auto path = executablePath(assertion.pid);
            // An unreadable path drops the assertion; otherwise the stored name must loosely match
            // the path.
            keep = path && processNameMatches(assertion.processName, *path);
        }
        (keep ? outcome.kept : outcome.dropped).push_back(assertion);
    }
    return outcome;
}

RestoreFilter::Outcome RestoreFilter::unexpired(const std::vector<Assertion>& assertions,
                                                double now) {
    Outcome outcome;
    for (const auto& assertion : assertions)
        (assertion.hasExpired(now) ? outcome.dropped : outcome.kept).push_back(assertion);
    return outcome;
}

RestoreFilter::Outcome RestoreFilter::withinLimits(const std::vector<Assertion>& assertions,
                                                   std::size_t maxTotal, std::size_t maxPerPid) {
    std::vector<std::size_t> newestFirst(assertions.size());
    std::iota(newestFirst.begin(), newestFirst.end(), std::size_t{0});
    // Of equal times the later in the list counts as the newer.
    std::sort(newestFirst.begin(), newestFirst.end(), [&](std::size_t a, std::size_t b) {
        if (assertions[a].acquiredAt != assertions[b].acquiredAt)
            return assertions[a].acquiredAt > assertions[b].acquiredAt;
        return a > b;
    });

    std::vector<bool> keep(assertions.size(), false);
    std::set<std::string_view> keys;
    std::map<std::int32_t, std::size_t> perPid;
    std::size_t total = 0;
    for (const std::size_t i : newestFirst) {
        const Assertion& assertion = assertions[i];
        // The key is recorded before the per-pid cap is checked, so a newer assertion dropped for
        // its pid still blocks older ones with the same key. Example: maxPerPid 1 and pid 7 at
        // times 1, 2 and 3 with distinct keys keeps only time 3.
        if (total >= maxTotal || !keys.insert(assertion.key).second)
            continue;
        // Assertions without a pid count toward the total only.
        if (assertion.pid >= 1 && perPid[assertion.pid] >= maxPerPid)
            continue;
        if (assertion.pid >= 1)
            ++perPid[assertion.pid];
        ++total;
        keep[i] = true;
    }
    Outcome outcome;
    // Walks the original indices so both lists keep input order.
    for (std::size_t i = 0; i < assertions.size(); ++i)
        (keep[i] ? outcome.kept : outcome.dropped).push_back(assertions[i]);
    return outcome;
}

bool RestoreFilter::processNameMatches(std::string_view name, std::string_view path) {
    const std::string lowered = text::lowercased(name);
    // Names of two graphemes or fewer match any path. Shorter path components are ignored, and a
    // match is containment either way, case-insensitive: "node" matches "/usr/bin/nodejs".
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
