#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/model/Json.hpp"

namespace velantrix {

// One agent in an away summary.
struct FinishedAgentSummary {
    std::string key;  // the assertion key; when reading, a missing or null "key" is the tool
    std::string tool;
    std::string displayName;  // for agents, the catalogue's display name
    double duration = 0;      // seconds the agent was kept awake

    const std::string& id() const { return key; }

    json::Json toJSON() const;
    static FinishedAgentSummary fromJSON(const json::Json& value);

    bool operator==(const FinishedAgentSummary&) const = default;
};

// What finished and what was still running between a lid close and the next lid open.
struct AwaySummary {
    double closedAt = 0;
    double openedAt = 0;
    std::vector<FinishedAgentSummary> finished;
    std::vector<FinishedAgentSummary> stillActive;
    std::optional<double> peakTemperatureCelsius;  // absent when no temperature was read
    bool thermalCutout = false;
    bool lowBatteryCutout = false;

    double awayDuration() const { return openedAt - closedAt; }

    json::Json toJSON() const;
    static AwaySummary fromJSON(const json::Json& value);
    std::string encode() const;
    static AwaySummary decode(std::string_view text);
};

}  // namespace velantrix

template <>
struct std::hash<velantrix::FinishedAgentSummary> {
    std::size_t operator()(const velantrix::FinishedAgentSummary& summary) const noexcept;
};
