/*
 * Writes the daemon's status snapshot as JSON and reads it back, and derives the sleep-block and
 * display warnings from the stored warning texts. Warnings are found by their fixed opening text,
 * so the daemon's wording of those openings and these checks must stay in step. Writing always
 * emits every non-optional field. Reading fills in defaults for the fields that may be missing,
 * and throws json::DecodingError for a missing required field, a wrong type or a malformed boot
 * ID.
 */
#include "shared/model/DaemonStatus.hpp"

#include <algorithm>

namespace velantrix {

bool DaemonStatus::anyHoldsDisplay() const {
    return std::any_of(assertions.begin(), assertions.end(),
                       [](const Assertion& assertion) { return assertion.holdsDisplay; });
}

namespace {

std::optional<std::string> warningStartingWith(const std::vector<std::string>& warnings,
                                               std::string_view start) {
    // The first matching warning is returned; later ones with the same opening are not.
    for (const std::string& warning : warnings)
        if (warning.starts_with(start))
            return warning;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> DaemonStatus::missingBlockWarning() const {
    // A leftover warning is ignored while no blocking is wanted, so a non-blocking status never
    // reports the block as missing.
    if (!isBlocking)
        return std::nullopt;
    return warningStartingWith(warnings, sleepBlockNotInPlace);
}

bool DaemonStatus::blockInPlace() const {
    // All four must hold. Blocking with no warning and the helper connected is still not in place
    // while sleepBlockConfirmed is false, which is the case between an acquire and the helper's
    // answer.
    return isBlocking && !missingBlockWarning() && helperConnected && sleepBlockConfirmed;
}

std::optional<std::string> DaemonStatus::displayHoldWarning() const {
    // Unlike the sleep-block warning, this one is returned whatever isBlocking is.
    return warningStartingWith(warnings, displayNotKeptOn);
}

json::Json DaemonStatus::toJSON() const {
    json::Json out = json::Json::object();
    out["isBlocking"] = isBlocking;
    json::Json list = json::Json::array();
    for (const Assertion& assertion : assertions)
        list.push_back(assertion.toJSON());
    out["assertions"] = std::move(list);
    out["lidClosed"] = lidClosed;
    out["helperConnected"] = helperConnected;
    if (cpuTemperatureCelsius)
        out["cpuTemperatureCelsius"] =
            json::finiteNumber(*cpuTemperatureCelsius, "cpuTemperatureCelsius");
    if (lastEvent)
        out["lastEvent"] = velantrix::toJSON(*lastEvent);
    if (lastEventAt)
        out["lastEventAt"] = json::finiteNumber(*lastEventAt, "lastEventAt");
    out["paused"] = paused;
    out["awaySummaryPending"] = awaySummaryPending;
    out["warnings"] = warnings;
    out["anotherUserKeepsAwake"] = anotherUserKeepsAwake;
    out["sleepBlockConfirmed"] = sleepBlockConfirmed;
    out["generation"] = generation;
    if (daemonBootID)
        out["daemonBootID"] = daemonBootID->string();
    return out;
}

DaemonStatus DaemonStatus::fromJSON(const json::Json& value) {
    const json::Json& object = json::requireObject(value, "status");
    DaemonStatus status;
    status.isBlocking = json::requiredBool(object, "isBlocking");
    status.assertions = json::requiredArray<Assertion>(object, "assertions", Assertion::fromJSON);
    status.lidClosed = json::requiredBool(object, "lidClosed");
    status.helperConnected = json::requiredBool(object, "helperConnected");
    status.cpuTemperatureCelsius = json::optionalDouble(object, "cpuTemperatureCelsius");
    status.lastEvent = json::optionalEnum(object, "lastEvent", daemonEventFromRawValue);
    status.lastEventAt = json::optionalDouble(object, "lastEventAt");
    status.paused = json::optionalBool(object, "paused").value_or(false);
    status.awaySummaryPending = json::optionalBool(object, "awaySummaryPending").value_or(false);
    // A missing "warnings" key leaves the list empty. A present one must be an array of strings,
    // and one bad element fails the whole status.
    if (json::find(object, "warnings") != nullptr)
        status.warnings = json::requiredArray<std::string>(
            object, "warnings", [](const json::Json& w) { return json::toString(w, "warnings"); });
    status.anotherUserKeepsAwake =
        json::optionalBool(object, "anotherUserKeepsAwake").value_or(false);
    status.sleepBlockConfirmed = json::optionalBool(object, "sleepBlockConfirmed").value_or(true);
    status.generation = json::optionalUInt64(object, "generation").value_or(0);
    if (const auto text = json::optionalString(object, "daemonBootID")) {
        // A boot ID that is present but cannot be parsed throws, rather than leaving the ID
        // absent.
        status.daemonBootID = Uuid::parse(*text);
        if (!status.daemonBootID)
            throw json::DecodingError("'daemonBootID' is not a UUID");
    }
    return status;
}

std::string DaemonStatus::encode() const {
    // Uses plain json::dump, without the slash escaping that CLIResponse::encode applies.
    return json::dump(toJSON());
}

DaemonStatus DaemonStatus::decode(std::string_view text) {
    return fromJSON(json::parse(text));
}

}  // namespace velantrix
