/*
 * Converts the daemon's saved state to and from JSON and writes it in one of two ways. The member
 * encode builds the whole document, while the static encode splices already-encoded assertions
 * into fixed text that matches what dumping toJSON() gives. decode tries the current object form
 * first and then the older bare array, turning every parse or decoding failure into absent.
 */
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
    std::vector<std::string> encodedAssertions;
    encodedAssertions.reserve(assertions.size());
    for (const Assertion& assertion : assertions)
        encodedAssertions.push_back(encodeAssertion(assertion));
    return encode(encodedAssertions, paused);
}

std::string PersistedDaemonState::encodeAssertion(const Assertion& assertion) {
    return json::dump(assertion.toJSON());
}

std::string PersistedDaemonState::encode(const std::vector<std::string>& encodedAssertions,
                                         bool paused) {
    // What dumping toJSON() gives: the keys in their sorted order, no spaces.
    std::size_t size = 40;
    for (const std::string& assertion : encodedAssertions)
        size += assertion.size() + 1;
    std::string out;
    out.reserve(size);
    out += R"({"assertions":[)";
    for (std::size_t i = 0; i < encodedAssertions.size(); ++i) {
        if (i > 0)
            out += ',';
        out += encodedAssertions[i];
    }
    out += R"(],"paused":)";
    out += paused ? "true" : "false";
    out += '}';
    return out;
}

std::optional<PersistedDaemonState> PersistedDaemonState::decode(std::string_view bytes) {
    const auto parsed = json::tryParse(bytes);
    if (!parsed)
        return std::nullopt;
    try {
        // An object that fromJSON refuses falls through, and since it is not an array the next
        // check then returns absent.
        return fromJSON(*parsed);
    } catch (const json::DecodingError&) {
    }
    // The older form is a bare array of assertions; paused keeps its default of false.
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
