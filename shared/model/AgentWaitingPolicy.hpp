#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "shared/model/Json.hpp"

namespace velantrix {

// What to do while an agent session waits for the user.
enum class AgentWaitingPolicy {
    keepAwake,
    grace,
    sleep,
};

inline constexpr std::array<AgentWaitingPolicy, 3> allAgentWaitingPolicies{
    AgentWaitingPolicy::keepAwake, AgentWaitingPolicy::grace, AgentWaitingPolicy::sleep};

// "keepAwake", "grace" or "sleep".
std::string_view rawValue(AgentWaitingPolicy policy);
// The policy whose raw value is exactly the text (case-sensitive), or absent.
std::optional<AgentWaitingPolicy> agentWaitingPolicyFromRawValue(std::string_view rawValue);

// JSON form: the raw value. Decoding anything else throws json::DecodingError.
json::Json toJSON(AgentWaitingPolicy policy);
AgentWaitingPolicy agentWaitingPolicyFromJSON(const json::Json& value, std::string_view key);

}  // namespace velantrix
