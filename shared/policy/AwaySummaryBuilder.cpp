/*
 * Builds the lid-open summary from the lid-close snapshot. Each held agent lands in exactly one of
 * two lists, still active or finished, depending on whether its key is in stillHeldKeys, and both
 * lists keep the snapshot's order. The peak temperature and the two cutout flags are copied
 * through unchanged.
 */
#include "shared/policy/AwaySummaryBuilder.hpp"

namespace velantrix {

std::optional<AwaySummary> AwaySummaryBuilder::build(
    const std::vector<HeldAgent>& held, const std::set<std::string>& stillHeldKeys,
    const std::map<std::string, double>& releasedAt, double closedAt, double openedAt,
    std::optional<double> peakTemperatureCelsius, bool thermalCutout, bool lowBatteryCutout) {
    // No snapshot means no summary at all, even when a cutout or a peak temperature was recorded.
    if (held.empty())
        return std::nullopt;
    AwaySummary summary;
    summary.closedAt = closedAt;
    summary.openedAt = openedAt;
    for (const auto& agent : held) {
        // Still held wins over any release time noted for the same key.
        if (stillHeldKeys.contains(agent.key)) {
            summary.stillActive.push_back(
                {agent.key, agent.tool, agent.displayName, openedAt - agent.acquiredAt});
            continue;
        }
        const auto released = releasedAt.find(agent.key);
        // A finished agent with no noted release counts up to lid open; e.g. acquired at 100 and
        // opened at 700 with no entry gives 600 seconds.
        const double end = released != releasedAt.end() ? released->second : openedAt;
        summary.finished.push_back(
            {agent.key, agent.tool, agent.displayName, end - agent.acquiredAt});
    }
    summary.peakTemperatureCelsius = peakTemperatureCelsius;
    summary.thermalCutout = thermalCutout;
    summary.lowBatteryCutout = lowBatteryCutout;
    return summary;
}

}  // namespace velantrix
