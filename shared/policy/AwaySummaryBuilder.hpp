#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/model/AwaySummary.hpp"

namespace velantrix {

// Turns what was held at lid close, and what was released while the lid stayed closed, into the
// summary the user sees when the lid opens.
struct AwaySummaryBuilder {
    // One assertion held at lid close.
    struct HeldAgent {
        std::string key;
        std::string tool;
        std::string displayName;
        double acquiredAt = 0;
        friend bool operator==(const HeldAgent&, const HeldAgent&) = default;
    };

    // Absent when nothing was held at lid close. Agents still held are listed as still active
    // with their time up to lid open; the others as finished with their time up to their
    // release (lid open when it was not noted). Both lists keep the snapshot's order.
    static std::optional<AwaySummary> build(const std::vector<HeldAgent>& held,
                                            const std::set<std::string>& stillHeldKeys,
                                            const std::map<std::string, double>& releasedAt,
                                            double closedAt, double openedAt,
                                            std::optional<double> peakTemperatureCelsius,
                                            bool thermalCutout, bool lowBatteryCutout);
};

}  // namespace velantrix
