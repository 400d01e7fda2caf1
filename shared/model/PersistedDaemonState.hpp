#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/model/Assertion.hpp"
#include "shared/model/Json.hpp"

namespace velantrix {

// What the daemon keeps across its restarts, stored as state.json:
// {"assertions": [...], "paused": bool}, both keys always written and both required.
struct PersistedDaemonState {
    std::vector<Assertion> assertions;  // oldest acquiredAt first
    bool paused = false;

    json::Json toJSON() const;
    static PersistedDaemonState fromJSON(const json::Json& value);
    // The file's bytes: compact JSON.
    std::string encode() const;
    // The same bytes put together from each assertion's own encoding (encodeAssertion), in
    // order: a writer that keeps those need not encode every assertion again for each change.
    static std::string encodeAssertion(const Assertion& assertion);
    static std::string encode(const std::vector<std::string>& encodedAssertions, bool paused);

    // Reads the file's bytes: the current form, else the older bare array of assertions (read
    // as not paused), else absent. Never throws; nothing of a refused file is salvaged.
    static std::optional<PersistedDaemonState> decode(std::string_view bytes);
};

}  // namespace velantrix
