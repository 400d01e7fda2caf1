/*
 * Maps each waiting policy to its raw text and back, and to and from JSON, through that raw text.
 */
#include "shared/model/AgentWaitingPolicy.hpp"

#include <string>

#include "shared/model/RawValue.hpp"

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
    // Reached only for a value outside the three enumerators, such as an integer cast in; it
    // yields "grace".
    return "grace";
}

std::optional<AgentWaitingPolicy> agentWaitingPolicyFromRawValue(std::string_view text) {
    // Tries the policies in the order of allAgentWaitingPolicies.
    return caseWithRawValue(allAgentWaitingPolicies, text);
}

json::Json toJSON(AgentWaitingPolicy policy) {
    return std::string(rawValue(policy));
}

AgentWaitingPolicy agentWaitingPolicyFromJSON(const json::Json& value, std::string_view key) {
    return json::toEnum(value, key, agentWaitingPolicyFromRawValue);
}

}  // namespace velantrix
