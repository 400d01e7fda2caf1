#include "shared/model/PersistedDaemonState.hpp"

namespace velantrix {

json::Json PersistedDaemonState::toJSON() const {
    json::Json list = json::Json::array();
    for (const Assertion& assertion : assertions)
        list.push_back(assertion.toJSON());
    json::Json out = json::Json::object();
    out["assertions"] = std::move(list);
    out["paused"] = paused;
    return out;
}

PersistedDaemonState PersistedDaemonState::fromJSON(const json::Json& value) {
    const json::Json& object = json::requireObject(value, "state");
    PersistedDaemonState state;
    state.assertions = json::requiredArray<Assertion>(object, "assertions", Assertion::fromJSON);
    state.paused = json::requiredBool(object, "paused");
    return state;
}

std::string PersistedDaemonState::encode() const {
    return json::dump(toJSON());
}

std::optional<PersistedDaemonState> PersistedDaemonState::decode(std::string_view bytes) {
    const auto parsed = json::tryParse(bytes);
    if (!parsed)
        return std::nullopt;
    try {
        return fromJSON(*parsed);
    } catch (const json::DecodingError&) {
    }
    if (!parsed->is_array())
        return std::nullopt;
    try {
        PersistedDaemonState state;
        for (const json::Json& element : *parsed)
            state.assertions.push_back(Assertion::fromJSON(element));
        return state;
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

}  // namespace velantrix
