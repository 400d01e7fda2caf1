/*
 * Implements the strict JSON reading and writing declared in the header on top of nlohmann::json.
 * Text is screened before it is parsed: a NUL byte or nesting past kMaxNestingDepth refuses it.
 * parse turns a refusal into DecodingError, running the depth check a second time to name the
 * cause. Keyed readers go through find, which treats a missing key and a null value alike, and
 * then through one converter per type. The integer converters share toInteger, which accepts
 * integral floats and rejects values outside the target type. Writers replace invalid UTF-8 rather
 * than throwing on it.
 */
#include "shared/model/Json.hpp"

#include <cmath>
#include <limits>

namespace velantrix::json {
namespace {

// Every conversion failure reads "'key' problem", for example "'count' is out of range".
[[noreturn]] void fail(std::string_view key, std::string_view problem) {
    throw DecodingError("'" + std::string(key) + "' " + std::string(problem));
}

// A whole number as a long double, or absent when the value is not an integral JSON number.
std::optional<long double> integralValue(const Json& value) {
    // nlohmann counts unsigned numbers as integers too, so they are excluded here and read by the
    // next branch, which keeps values above the int64 maximum exact.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return static_cast<long double>(value.get<std::int64_t>());
    if (value.is_number_unsigned())
        return static_cast<long double>(value.get<std::uint64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Infinity, NaN and 20.5 all give absent; 20.0 gives 20.
        if (std::isfinite(d) && std::trunc(d) == d)
            return static_cast<long double>(d);
    }
    return std::nullopt;
}

template <typename Int>
Int toInteger(const Json& value, std::string_view key) {
    // Unsigned values are checked first because one above the int64 maximum cannot be read as
    // int64. For Int = int32_t, 3000000000 exceeds 2147483647 and fails.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            fail(key, "is out of range");
        return static_cast<Int>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        // For an unsigned Int only negative values can overflow, since every non-negative int64
        // fits.
        if constexpr (std::is_signed_v<Int>) {
            if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
                fail(key, "is out of range");
        } else {
            if (i < 0)
                fail(key, "is out of range");
        }
        return static_cast<Int>(i);
    }
    // Only floats get this far, because both integer kinds have already returned.
    const auto whole = integralValue(value);
    if (!whole)
        fail(key, "is not a whole number");
    // Compare in long double: both limits of 64-bit types are exact there.
    if (*whole < static_cast<long double>(std::numeric_limits<Int>::min()) ||
        *whole > static_cast<long double>(std::numeric_limits<Int>::max()))
        fail(key, "is out of range");
    return static_cast<Int>(*whole);
}

}  // namespace

// Counts brackets outside string literals only. An escaped quote does not end a string, so in the
// string a\"[ the "[" adds no depth. A closer at depth 0 is ignored, so a stray "]" cannot push
// the depth below zero and allow deeper nesting later. With maxDepth 2, "[[[" fails at the third
// "[".
bool nestingWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<Json> tryParse(std::string_view text) {
    // No JSON text holds a NUL byte, and the reader would stop at one as if the text ended there,
    // taking "{}\0<anything>" for "{}".
    if (text.find('\0') != std::string_view::npos || !nestingWithin(text, kMaxNestingDepth))
        return std::nullopt;
    // Passing false for exceptions makes a syntax error yield a discarded value instead of
    // throwing; nullptr means no parser callback.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

Json parse(std::string_view text) {
    auto value = tryParse(text);
    // The depth check runs again only to choose the message; a NUL byte and a syntax error both
    // report "not valid JSON".
    if (!value)
        throw DecodingError(nestingWithin(text, kMaxNestingDepth) ? "not valid JSON"
                                                                  : "JSON nested too deeply");
    return std::move(*value);
}

void failUnknownRawValue(std::string_view key, std::string_view text) {
    throw DecodingError("'" + std::string(key) + "' has the unknown value '" + std::string(text) +
                        "'");
}

Json finiteNumber(double value, std::string_view key) {
    if (!std::isfinite(value))
        throw EncodingError("'" + std::string(key) + "' is not a finite number");
    return Json(value);
}

std::string dump(const Json& value) {
    // Indent -1 gives compact text. The replace handler writes U+FFFD for invalid UTF-8 in strings
    // instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

std::string escapingSlashes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    // Outside strings JSON never contains "/", so every one of them is inside a string.
    for (char c : text) {
        // dump already writes every backslash in a string as "\\", so an inserted backslash always
        // pairs with the "/" after it and forms the valid escape "\/".
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string dumpEscapingSlashes(const Json& value) {
    return escapingSlashes(dump(value));
}

std::string dumpPretty(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object())
        throw DecodingError(std::string(what) + " is not a JSON object");
    return value;
}

std::string notAnObject(const Json& value) {
    if (value.is_object())
        return {};
    // "null" is the fallback for any value that none of the tests below match.
    const char* kind = "null";
    if (value.is_array())
        kind = "an array";
    else if (value.is_string())
        kind = "a text";
    else if (value.is_boolean())
        kind = "true or false";
    else if (value.is_number())
        kind = "a number";
    return std::string("not a JSON object but ") + kind;
}

// A value that is not an object gives nullptr as well, so a keyed read on it behaves as if the key
// were missing.
const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::string toString(const Json& value, std::string_view key) {
    if (!value.is_string())
        fail(key, "is not a string");
    return value.get<std::string>();
}

bool toBool(const Json& value, std::string_view key) {
    if (!value.is_boolean())
        fail(key, "is not a Boolean");
    return value.get<bool>();
}

// Integers are accepted and converted, so 20 gives 20.0; an integer beyond 2^53 may be rounded.
double toDouble(const Json& value, std::string_view key) {
    if (!value.is_number())
        fail(key, "is not a number");
    return value.get<double>();
}

std::int64_t toInt64(const Json& value, std::string_view key) {
    // The type is checked first, so a string or Boolean reports "is not a number" rather than "is
    // not a whole number".
    if (!value.is_number())
        fail(key, "is not a number");
    return toInteger<std::int64_t>(value, key);
}

std::int32_t toInt32(const Json& value, std::string_view key) {
    if (!value.is_number())
        fail(key, "is not a number");
    return toInteger<std::int32_t>(value, key);
}

std::uint64_t toUInt64(const Json& value, std::string_view key) {
    if (!value.is_number())
        fail(key, "is not a number");
    return toInteger<std::uint64_t>(value, key);
}

namespace {

// Because find maps null to nullptr, a null value throws the same "missing key" error as an absent
// key.
const Json& required(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (value == nullptr)
        throw DecodingError("missing key '" + std::string(key) + "'");
    return *value;
}

template <typename T, typename Convert>
std::optional<T> optional(const Json& object, std::string_view key, Convert convert) {
    const Json* value = find(object, key);
    if (value == nullptr)
        return std::nullopt;
    return convert(*value, key);
}

}  // namespace

std::string requiredString(const Json& o, std::string_view k) {
    return toString(required(o, k), k);
}
bool requiredBool(const Json& o, std::string_view k) {
    return toBool(required(o, k), k);
}
double requiredDouble(const Json& o, std::string_view k) {
    return toDouble(required(o, k), k);
}
std::int32_t requiredInt32(const Json& o, std::string_view k) {
    return toInt32(required(o, k), k);
}
std::int64_t requiredInt64(const Json& o, std::string_view k) {
    return toInt64(required(o, k), k);
}

std::optional<std::string> optionalString(const Json& o, std::string_view k) {
    return optional<std::string>(o, k, toString);
}
std::optional<bool> optionalBool(const Json& o, std::string_view k) {
    return optional<bool>(o, k, toBool);
}
std::optional<double> optionalDouble(const Json& o, std::string_view k) {
    return optional<double>(o, k, toDouble);
}
std::optional<std::int32_t> optionalInt32(const Json& o, std::string_view k) {
    return optional<std::int32_t>(o, k, toInt32);
}
std::optional<std::int64_t> optionalInt64(const Json& o, std::string_view k) {
    return optional<std::int64_t>(o, k, toInt64);
}
std::optional<std::uint64_t> optionalUInt64(const Json& o, std::string_view k) {
    return optional<std::uint64_t>(o, k, toUInt64);
}

}  // namespace velantrix::json
