/*
 * Converts the daemon's command-socket answer to and from JSON. toJSON always writes "ok" and
 * writes each optional field only when it is present; encode turns that object into compact text.
 * decode parses text and hands it to fromJSON. statusJSON holds raw bytes, so it travels as Base64
 * text and is turned back into bytes when read.
 */
#include "shared/model/CLIResponse.hpp"

#include "shared/model/Base64.hpp"

namespace velantrix {

json::Json CLIResponse::toJSON() const {
    json::Json out = json::Json::object();
    out["ok"] = ok;
    if (error)
        out["error"] = *error;
    if (blocking)
        out["blockingState"] = *blocking;
    if (assertionCount)
        out["assertionCount"] = *assertionCount;
    // Base64 turns arbitrary bytes, including ones that are not valid UTF-8, into plain ASCII that
    // fits in a JSON string.
    if (statusJSON)
        out["statusJSON"] = base64::encode(std::string_view(*statusJSON));
    if (warning)
        out["warning"] = *warning;
    if (holdKey)
        out["holdKey"] = *holdKey;
    if (appliedTTLSeconds)
        out["appliedTTLSeconds"] = json::finiteNumber(*appliedTTLSeconds, "appliedTTLSeconds");
    if (releasedCount)
        out["releasedCount"] = *releasedCount;
    if (displayApplied)
        out["displayApplied"] = *displayApplied;
    if (sleepBlockWarning)
        out["sleepBlockWarning"] = *sleepBlockWarning;
    if (displayHoldWarning)
        out["displayHoldWarning"] = *displayHoldWarning;
    if (anotherUserKeepsAwake)
        out["anotherUserKeepsAwake"] = *anotherUserKeepsAwake;
    return out;
}

std::string CLIResponse::encode() const {
    return json::dumpEscapingSlashes(toJSON());
}

CLIResponse CLIResponse::fromJSON(const json::Json& value) {
    const json::Json& object = json::requireObject(value, "response");
    CLIResponse response;
    // A missing or non-Boolean "ok" throws before any other field is read.
    response.ok = json::requiredBool(object, "ok");
    response.error = json::optionalString(object, "error");
    response.blocking = json::optionalBool(object, "blockingState");
    response.assertionCount = json::optionalInt64(object, "assertionCount");
    // An absent or null statusJSON leaves the field empty. Text that does not decode fails the
    // whole response rather than being left out.
    if (const auto text = json::optionalString(object, "statusJSON")) {
        const auto bytes = base64::decode(*text);
        if (!bytes)
            throw json::DecodingError("'statusJSON' is not Base64 text");
        response.statusJSON = std::string(bytes->begin(), bytes->end());
    }
    response.warning = json::optionalString(object, "warning");
    response.holdKey = json::optionalString(object, "holdKey");
    response.appliedTTLSeconds = json::optionalDouble(object, "appliedTTLSeconds");
    response.releasedCount = json::optionalInt64(object, "releasedCount");
    response.displayApplied = json::optionalBool(object, "displayApplied");
    response.sleepBlockWarning = json::optionalString(object, "sleepBlockWarning");
    response.displayHoldWarning = json::optionalString(object, "displayHoldWarning");
    response.anotherUserKeepsAwake = json::optionalBool(object, "anotherUserKeepsAwake");
    return response;
}

CLIResponse CLIResponse::decode(std::string_view body) {
    return fromJSON(json::parse(body));
}

}  // namespace velantrix
