/*
 * Maps CLIRequest to and from JSON, with one name table serving both directions of the op
 * conversion. Optional fields are written only when present and read back with the json helpers,
 * so an absent field stays absent across a round trip.
 */
#include "shared/model/CLIRequest.hpp"

#include <array>
#include <utility>

namespace velantrix {
namespace {

// rawValue and opFromRawValue both scan this table, so adding an enumerator needs one new row here
// and a larger array size.
constexpr std::array<std::pair<CLIRequest::Op, std::string_view>, 6> opNames = {{
    {CLIRequest::Op::acquire, "acquire"},
    {CLIRequest::Op::release, "release"},
    {CLIRequest::Op::status, "status"},
    {CLIRequest::Op::ping, "ping"},
    {CLIRequest::Op::hold, "hold"},
    {CLIRequest::Op::releaseAll, "releaseAll"},
}};

}  // namespace

std::string_view CLIRequest::rawValue(Op op) {
    for (const auto& [value, name] : opNames)
        if (value == op)
            return name;
    return "ping";  // unreachable: every enumerator is listed
}

std::optional<CLIRequest::Op> CLIRequest::opFromRawValue(std::string_view raw) {
    for (const auto& [value, name] : opNames)
        if (name == raw)
            return value;
    return std::nullopt;
}

json::Json CLIRequest::toJSON() const {
    json::Json out = json::Json::object();
    out["op"] = rawValue(op);
    if (key)
        out["key"] = *key;
    if (tool)
        out["tool"] = *tool;
    if (reason)
        out["reason"] = *reason;
    // Presence decides, not value: a pid of 0 is still written.
    if (pid)
        out["pid"] = *pid;
    if (processName)
        out["processName"] = *processName;
    // The field is ttlSeconds but the wire name is "ttl", here and in fromJSON.
    if (ttlSeconds)
        out["ttl"] = json::finiteNumber(*ttlSeconds, "ttl");
    if (display)
        out["display"] = *display;
    return out;
}

std::string CLIRequest::encode() const {
    // The escaped slashes count toward the body size; CLIFraming's maxRequestBodyLength allows for
    // a body whose bytes are all "/".
    return json::dumpEscapingSlashes(toJSON());
}

CLIRequest CLIRequest::fromJSON(const json::Json& value) {
    const json::Json& object = json::requireObject(value, "request");
    CLIRequest request;
    request.op = json::requiredEnum(object, "op", opFromRawValue);
    request.key = json::optionalString(object, "key");
    request.tool = json::optionalString(object, "tool");
    request.reason = json::optionalString(object, "reason");
    request.pid = json::optionalInt32(object, "pid");
    request.processName = json::optionalString(object, "processName");
    request.ttlSeconds = json::optionalDouble(object, "ttl");
    request.display = json::optionalBool(object, "display");
    return request;
}

CLIRequest CLIRequest::decode(std::string_view body) {
    return fromJSON(json::parse(body));
}

}  // namespace velantrix
