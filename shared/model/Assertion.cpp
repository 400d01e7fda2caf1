/*
 * Gives origin raw values, builds new claims, and encodes and decodes Assertion records under the
 * JSON conventions in the header. toJSON leaves out absent optionals and refuses non-finite times.
 * fromJSON fails on a missing required key but falls back to defaults for origin and holdsDisplay.
 * The hash folds in the same fields that operator== compares.
 */
#include "shared/model/Assertion.hpp"

#include "shared/model/HashCombine.hpp"
#include "shared/model/RawValue.hpp"

namespace velantrix {

std::string_view rawValue(AssertionOrigin origin) {
    switch (origin) {
        case AssertionOrigin::hook:
            return "hook";
        case AssertionOrigin::manual:
            return "manual";
        case AssertionOrigin::sniffed:
            return "sniffed";
    }
    // Reached only for a value outside the three enumerators, such as an integer cast in; it
    // yields "hook".
    return "hook";
}

std::optional<AssertionOrigin> assertionOriginFromRawValue(std::string_view raw) {
    // Exact, case-sensitive comparison; any other text gives absent.
    return caseWithRawValue(
        {AssertionOrigin::hook, AssertionOrigin::manual, AssertionOrigin::sniffed}, raw);
}

Assertion Assertion::make(std::string key, std::string tool, std::optional<std::string> reason,
                          std::int32_t pid, std::string processName, double acquiredAt,
                          std::optional<double> ttlSeconds, AssertionOrigin origin,
                          bool holdsDisplay) {
    Assertion assertion;
    assertion.key = std::move(key);
    assertion.tool = std::move(tool);
    assertion.reason = std::move(reason);
    assertion.pid = pid;
    assertion.processName = std::move(processName);
    assertion.acquiredAt = acquiredAt;
    assertion.lastActivityAt = acquiredAt;
    // acquiredAt 1000 with ttl 300 gives expiresAt 1300. With no ttl, expiresAt stays absent and
    // the claim never expires by time.
    if (ttlSeconds)
        assertion.expiresAt = acquiredAt + *ttlSeconds;
    assertion.origin = origin;
    assertion.holdsDisplay = holdsDisplay;
    return assertion;
}

std::optional<double> Assertion::remaining(double now) const {
    if (!expiresAt)
        return std::nullopt;
    // expiresAt 1300 at now 1400 gives -100.
    return *expiresAt - now;
}

json::Json Assertion::toJSON() const {
    json::Json out = json::Json::object();
    out["key"] = key;
    out["tool"] = tool;
    // Absent optionals are left out rather than written as null.
    if (reason)
        out["reason"] = *reason;
    out["pid"] = pid;
    out["processName"] = processName;
    // finiteNumber throws json::EncodingError for NaN or infinity.
    out["acquiredAt"] = json::finiteNumber(acquiredAt, "acquiredAt");
    out["lastActivityAt"] = json::finiteNumber(lastActivityAt, "lastActivityAt");
    if (expiresAt)
        out["expiresAt"] = json::finiteNumber(*expiresAt, "expiresAt");
    out["origin"] = rawValue(origin);
    out["holdsDisplay"] = holdsDisplay;
    if (waitingFor)
        out["waitingFor"] = *waitingFor;
    if (processStartTime)
        out["processStartTime"] = *processStartTime;
    return out;
}

Assertion Assertion::fromJSON(const json::Json& value) {
    // Throws json::DecodingError unless the value is an object.
    const json::Json& object = json::requireObject(value, "assertion");
    Assertion assertion;
    assertion.key = json::requiredString(object, "key");
    assertion.tool = json::requiredString(object, "tool");
    assertion.reason = json::optionalString(object, "reason");
    assertion.pid = json::requiredInt32(object, "pid");
    assertion.processName = json::requiredString(object, "processName");
    assertion.acquiredAt = json::requiredDouble(object, "acquiredAt");
    assertion.lastActivityAt = json::requiredDouble(object, "lastActivityAt");
    assertion.expiresAt = json::optionalDouble(object, "expiresAt");
    // A missing or null origin reads as hook; unknown text throws rather than defaulting.
    assertion.origin = json::optionalEnum(object, "origin", assertionOriginFromRawValue)
                           .value_or(AssertionOrigin::hook);
    // A missing holdsDisplay reads as false.
    assertion.holdsDisplay = json::optionalBool(object, "holdsDisplay").value_or(false);
    assertion.waitingFor = json::optionalString(object, "waitingFor");
    assertion.processStartTime = json::optionalUInt64(object, "processStartTime");
    return assertion;
}

}  // namespace velantrix

// Folds in every field in declaration order, the same fields that operator== compares, so equal
// assertions hash equal. The origin is folded in as its integer value.
std::size_t std::hash<velantrix::Assertion>::operator()(
    const velantrix::Assertion& a) const noexcept {
    using velantrix::detail::hashCombine;
    std::size_t seed = 0;
    hashCombine(seed, a.key);
    hashCombine(seed, a.tool);
    hashCombine(seed, a.reason);
    hashCombine(seed, a.pid);
    hashCombine(seed, a.processName);
    hashCombine(seed, a.acquiredAt);
    hashCombine(seed, a.lastActivityAt);
    hashCombine(seed, a.expiresAt);
    hashCombine(seed, static_cast<int>(a.origin));
    hashCombine(seed, a.holdsDisplay);
    hashCombine(seed, a.waitingFor);
    hashCombine(seed, a.processStartTime);
    return seed;
}
