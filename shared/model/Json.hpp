#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Strict JSON decoding shared by every record but the settings: required keys must be present
// and not null, optional keys treat null as absent, types are exact (a Boolean is never a
// number), and integers must be whole numbers within the field's range (20.0 is accepted, 20.5
// is not).
namespace velantrix::json {

using Json = nlohmann::json;

struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A record that cannot be written as JSON (a number that is not finite has no JSON form).
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The number as a JSON value; throws EncodingError naming the key when it is infinite or NaN.
Json finiteNumber(double value, std::string_view key);

// Arrays and objects nested deeper than this are refused before any value is built: every
// document this system reads is a few levels deep, and deeper ones are only ever an attack on
// the recursion of copying, comparing or writing a value.
inline constexpr int kMaxNestingDepth = 64;

// Parses JSON text; throws DecodingError when it is not JSON (a NUL byte anywhere included) or
// nests deeper than kMaxNestingDepth.
Json parse(std::string_view text);
// Parses JSON text; absent when it is not JSON or nests deeper than kMaxNestingDepth.
std::optional<Json> tryParse(std::string_view text);

// Whether no array or object in the text is nested deeper than maxDepth (strings are skipped;
// the text need not be valid JSON).
bool nestingWithin(std::string_view text, int maxDepth);

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Json& value);
// Compact text with every "/" written as "\/", as the command socket's peers expect.
std::string dumpEscapingSlashes(const Json& value);
// Pretty text (indent 2) with "/" unescaped; keys come out sorted (nlohmann keeps objects sorted).
std::string dumpPretty(const Json& value, int indent = 2);

// Throws unless the value is an object; returns it.
const Json& requireObject(const Json& value, std::string_view what);

// What a document that should be an object is instead, in words for the person who wrote it:
// "not a JSON object but an array" (a text, true or false, a number, null). Empty for an object.
std::string notAnObject(const Json& value);

// The value at key, or nullptr when the key is missing or its value is null.
const Json* find(const Json& object, std::string_view key);

// Conversions of one value; throw DecodingError naming the key on a wrong type or range.
std::string toString(const Json& value, std::string_view key);
bool toBool(const Json& value, std::string_view key);
double toDouble(const Json& value, std::string_view key);
std::int64_t toInt64(const Json& value, std::string_view key);
std::int32_t toInt32(const Json& value, std::string_view key);
std::uint64_t toUInt64(const Json& value, std::string_view key);

// Keyed readers: required ones throw when missing or null; optional ones give absent then.
std::string requiredString(const Json& object, std::string_view key);
bool requiredBool(const Json& object, std::string_view key);
double requiredDouble(const Json& object, std::string_view key);
std::int32_t requiredInt32(const Json& object, std::string_view key);
std::int64_t requiredInt64(const Json& object, std::string_view key);

std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
std::optional<std::int32_t> optionalInt32(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key);
std::optional<std::uint64_t> optionalUInt64(const Json& object, std::string_view key);

// An enumeration case read from its raw value: the value must be a string that fromRawValue
// (text in, optional case out; case-sensitive) maps to a case, else DecodingError naming the key.
[[noreturn]] void failUnknownRawValue(std::string_view key, std::string_view text);

template <typename FromRawValue>
auto toEnum(const Json& value, std::string_view key, FromRawValue fromRawValue) {
    const std::string text = toString(value, key);
    auto result = fromRawValue(text);
    if (!result)
        failUnknownRawValue(key, text);
    return *result;
}

template <typename FromRawValue>
auto requiredEnum(const Json& object, std::string_view key, FromRawValue fromRawValue) {
    const Json* value = find(object, key);
    if (value == nullptr)
        throw DecodingError("missing key '" + std::string(key) + "'");
    return toEnum(*value, key, fromRawValue);
}

template <typename FromRawValue>
auto optionalEnum(const Json& object, std::string_view key, FromRawValue fromRawValue)
    -> decltype(fromRawValue(std::string_view())) {
    const Json* value = find(object, key);
    if (value == nullptr)
        return std::nullopt;
    return toEnum(*value, key, fromRawValue);
}

// Reads an array at key, converting each element; required or optional like the readers above.
template <typename T, typename Convert>
std::vector<T> requiredArray(const Json& object, std::string_view key, Convert convert) {
    const Json* value = find(object, key);
    if (value == nullptr)
        throw DecodingError("missing key '" + std::string(key) + "'");
    if (!value->is_array())
        throw DecodingError("'" + std::string(key) + "' is not an array");
    std::vector<T> out;
    out.reserve(value->size());
    for (const Json& element : *value)
        out.push_back(convert(element));
    return out;
}

}  // namespace velantrix::json
