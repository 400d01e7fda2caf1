/*
 * Reads single fields from an agent hook's JSON payload text. Text that is not a JSON object, a
 * missing key or a value of the wrong type gives absent, false or the default deadline rather than
 * an error. Each accessor parses the payload again, so reading several fields costs one parse
 * each. monitorDeadline applies only to the monitor tool and picks, in order, persistent, a
 * positive timeout in milliseconds, or the default.
 */
#include "shared/model/HookPayload.hpp"

#include <algorithm>
#include <cmath>

#include "shared/model/Json.hpp"

namespace velantrix {
namespace {

using json::Json;

// The payload's top-level object, or absent when it is not JSON or not an object.
std::optional<Json> payloadObject(std::string_view payload) {
    auto value = json::tryParse(payload);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The agents' flags: true, or the number 1; anything else (0, other numbers, texts) is false.
bool isTrue(const Json* value) {
    if (value == nullptr)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    // So 1 and 1.0 count as true, while 2, 0.5 and the text "true" do not.
    if (value->is_number())
        return value->get<double>() == 1.0;
    return false;
}

}  // namespace

std::optional<std::string> HookPayload::string(std::string_view key, std::string_view payload) {
    const auto object = payloadObject(payload);
    if (!object)
        return std::nullopt;
    const Json* value = member(*object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    auto text = value->get<std::string>();
    // An empty string counts as absent, the same as a missing key.
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> HookPayload::sessionID(std::string_view payload) {
    return string(sessionIDKey, payload);
}

std::optional<std::string> HookPayload::agentID(std::string_view payload) {
    return string(agentIDKey, payload);
}

bool HookPayload::runInBackground(std::string_view payload) {
    const auto object = payloadObject(payload);
    if (!object)
        return false;
    const Json* input = member(*object, toolInputKey);
    if (input == nullptr || !input->is_object())
        return false;
    return isTrue(member(*input, runInBackgroundKey));
}

std::optional<HookPayload::MonitorDeadline> HookPayload::monitorDeadline(std::string_view payload) {
    const auto object = payloadObject(payload);
    if (!object)
        return std::nullopt;
    const Json* toolName = member(*object, toolNameKey);
    if (toolName == nullptr || !toolName->is_string() ||
        toolName->get<std::string>() != monitorToolName)
        return std::nullopt;

    const Json* input = member(*object, toolInputKey);
    // A monitor call without a tool-input object still gets the default deadline, not none.
    if (input == nullptr || !input->is_object())
        return MonitorDeadline::seconds(defaultMonitorSeconds);
    // Persistent wins even when a timeout is also given.
    if (isTrue(member(*input, persistentKey)))
        return MonitorDeadline::persistent();
    // A Boolean is not a number of milliseconds.
    const Json* timeout = member(*input, timeoutMsKey);
    if (timeout != nullptr && timeout->is_number()) {
        const double ms = timeout->get<double>();
        if (std::isfinite(ms) && ms > 0)
            return MonitorDeadline::seconds(std::min(ms, maxMonitorTimeoutMs) / 1000);
    }
    return MonitorDeadline::seconds(defaultMonitorSeconds);
}

}  // namespace velantrix
