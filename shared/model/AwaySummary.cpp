/*
 * Converts away summaries and their per-agent rows to and from JSON objects and text. encode and
 * decode only wrap toJSON and fromJSON with json::dump and json::parse. Each summary writes its
 * two row lists through the shared rows helper and reads them back element by element with
 * FinishedAgentSummary::fromJSON. The std::hash specialisation combines the same four fields that
 * the defaulted operator== compares.
 */
#include "shared/model/AwaySummary.hpp"

#include "shared/model/HashCombine.hpp"

namespace velantrix {

json::Json FinishedAgentSummary::toJSON() const {
    json::Json out = json::Json::object();
    out["key"] = key;
    out["tool"] = tool;
    out["displayName"] = displayName;
    // Numbers go through json::finiteNumber, which the request encoder documents as throwing
    // json::EncodingError for a value JSON cannot hold, such as NaN.
    out["duration"] = json::finiteNumber(duration, "duration");
    return out;
}

FinishedAgentSummary FinishedAgentSummary::fromJSON(const json::Json& value) {
    const json::Json& object = json::requireObject(value, "finished agent");
    FinishedAgentSummary summary;
    summary.tool = json::requiredString(object, "tool");
    // Read after tool so that a missing or null key can fall back to it; a row with tool "x" and
    // no key gets key "x".
    summary.key = json::optionalString(object, "key").value_or(summary.tool);
    summary.displayName = json::requiredString(object, "displayName");
    summary.duration = json::requiredDouble(object, "duration");
    return summary;
}

namespace {

json::Json rows(const std::vector<FinishedAgentSummary>& summaries) {
    json::Json out = json::Json::array();
    for (const auto& summary : summaries)
        out.push_back(summary.toJSON());
    return out;
}

}  // namespace

json::Json AwaySummary::toJSON() const {
    json::Json out = json::Json::object();
    out["closedAt"] = json::finiteNumber(closedAt, "closedAt");
    out["openedAt"] = json::finiteNumber(openedAt, "openedAt");
    out["finished"] = rows(finished);
    out["stillActive"] = rows(stillActive);
    // Left out when absent, and optionalDouble reads a missing field back as absent, so a round
    // trip keeps "no reading" distinct from a reading.
    if (peakTemperatureCelsius)
        out["peakTemperatureCelsius"] =
            json::finiteNumber(*peakTemperatureCelsius, "peakTemperatureCelsius");
    out["thermalCutout"] = thermalCutout;
    out["lowBatteryCutout"] = lowBatteryCutout;
    return out;
}

AwaySummary AwaySummary::fromJSON(const json::Json& value) {
    const json::Json& object = json::requireObject(value, "away summary");
    AwaySummary summary;
    summary.closedAt = json::requiredDouble(object, "closedAt");
    summary.openedAt = json::requiredDouble(object, "openedAt");
    summary.finished = json::requiredArray<FinishedAgentSummary>(object, "finished",
                                                                 FinishedAgentSummary::fromJSON);
    summary.stillActive = json::requiredArray<FinishedAgentSummary>(object, "stillActive",
                                                                    FinishedAgentSummary::fromJSON);
    summary.peakTemperatureCelsius = json::optionalDouble(object, "peakTemperatureCelsius");
    summary.thermalCutout = json::requiredBool(object, "thermalCutout");
    summary.lowBatteryCutout = json::requiredBool(object, "lowBatteryCutout");
    return summary;
}

std::string AwaySummary::encode() const {
    return json::dump(toJSON());
}

AwaySummary AwaySummary::decode(std::string_view text) {
    return fromJSON(json::parse(text));
}

}  // namespace velantrix

std::size_t std::hash<velantrix::FinishedAgentSummary>::operator()(
    const velantrix::FinishedAgentSummary& s) const noexcept {
    using velantrix::detail::hashCombine;
    // Fields are combined in a fixed order from seed 0, so summaries that compare equal on all
    // four fields always hash equal.
    std::size_t seed = 0;
    hashCombine(seed, s.key);
    hashCombine(seed, s.tool);
    hashCombine(seed, s.displayName);
    hashCombine(seed, s.duration);
    return seed;
}
