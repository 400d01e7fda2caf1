#include "shared/model/AgentWaitingPolicy.hpp"

#include <string>

namespace velantrix {

std::string_view rawValue(AgentWaitingPolicy policy) {
    switch (policy) {
        case AgentWaitingPolicy::keepAwake:
            return "keepAwake";
        case AgentWaitingPolicy::grace:
            return "grace";
        case AgentWaitingPolicy::sleep:
            return "sleep";
    }
    return "grace";
}

std::optional<AgentWaitingPolicy> agentWaitingPolicyFromRawValue(std::string_view text) {
    for (AgentWaitingPolicy policy : allAgentWaitingPolicies)
        if (rawValue(policy) == text)
            return policy;
    return std::nullopt;
}

json::Json toJson(AgentWaitingPolicy policy) {
    return std::string(rawValue(policy));
}

AgentWaitingPolicy agentWaitingPolicyFromJson(const json::Json& value, std::string_view key) {
    const std::string text = json::toString(value, key);
    if (auto policy = agentWaitingPolicyFromRawValue(text))
        return *policy;
    throw json::DecodingError("'" + std::string(key) + "' is not a waiting policy: " + text);
}

}  // namespace velantrix
