/*
 * Checks the strict JSON accessors and the parse and dump wrappers. The typed readers take an
 * object and a key, treat null as absent, and throw DecodingError when the value is missing, of
 * the wrong kind or out of range. On bad input, parse throws and tryParse returns empty; this
 * includes nesting past kMaxNestingDepth and bytes after a NUL.
 */
#include "shared/model/Json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velantrix::json {
namespace {

// A float is accepted only when it has no fraction and fits, so 20.0 gives 20. 2147483648 is one
// past the int32 maximum and 1e300 is far beyond it, so both fail, as do booleans and numeric
// strings.
TEST(Json, IntegersAcceptWholeFloatsAndRejectFractionsBooleansAndOverflow) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {R"({"v": 20})", 20},
        {R"({"v": 20.0})", 20},
        {R"({"v": -2147483648})", std::numeric_limits<std::int32_t>::min()},
        {R"({"v": 2147483647})", std::numeric_limits<std::int32_t>::max()},
        {R"({"v": 20.5})", std::nullopt},
        {R"({"v": true})", std::nullopt},
        {R"({"v": "20"})", std::nullopt},
        {R"({"v": 2147483648})", std::nullopt},
        {R"({"v": 1e300})", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json object = parse(c.text);
        if (c.expected) {
            EXPECT_EQ(requiredInt32(object, "v"), *c.expected) << c.text;
        } else {
            EXPECT_THROW(requiredInt32(object, "v"), DecodingError) << c.text;
        }
    }
}

// optionalUInt64 accepts the unsigned maximum but not -1. optionalInt64 rejects both that maximum
// and 9.3e18, since each is above the int64 maximum of about 9.22e18.
TEST(Json, UnsignedAndSigned64BitLimits) {
    EXPECT_EQ(*optionalUInt64(parse(R"({"g": 18446744073709551615})"), "g"),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW(optionalUInt64(parse(R"({"g": -1})"), "g"), DecodingError);
    EXPECT_THROW(optionalInt64(parse(R"({"g": 18446744073709551615})"), "g"), DecodingError);
    EXPECT_THROW(optionalInt64(parse(R"({"g": 9.3e18})"), "g"), DecodingError);
}

// null behaves like a missing key: optional readers return nothing and required readers throw.
TEST(Json, NullCountsAsAbsentForOptionalsAndMissingForRequired) {
    const Json object = parse(R"({"a": null})");
    EXPECT_FALSE(optionalString(object, "a"));
    EXPECT_FALSE(optionalString(object, "missing"));
    EXPECT_THROW(requiredString(object, "a"), DecodingError);
    EXPECT_THROW(requiredString(object, "missing"), DecodingError);
}

// Booleans and numbers do not convert in either direction, but a JSON integer reads as a double.
TEST(Json, NumbersAreNotBooleansAndBooleansAreNotNumbers) {
    EXPECT_THROW(requiredBool(parse(R"({"b": 1})"), "b"), DecodingError);
    EXPECT_THROW(requiredDouble(parse(R"({"d": false})"), "d"), DecodingError);
    EXPECT_DOUBLE_EQ(requiredDouble(parse(R"({"d": 3})"), "d"), 3.0);
}

TEST(Json, ParseRefusesNonJsonAndDumpEscapesSlashesOnRequest) {
    EXPECT_THROW(parse("{"), DecodingError);
    EXPECT_THROW(parse("NaN"), DecodingError);
    EXPECT_FALSE(tryParse(""));
    // The JSON reader takes a NUL byte for the end of the text; nothing after it may be ignored.
    using namespace std::string_literals;
    EXPECT_FALSE(tryParse("{\"a\":1}\0{\"b\":2}"s));
    EXPECT_FALSE(tryParse("{}\0"s));
    EXPECT_THROW(parse("[1]\0"s), DecodingError);
    const Json value = {{"path", "/usr/bin"}};
    // Plain dump leaves '/' as it is. dumpEscapingSlashes writes \/, and parsing turns it back
    // into the same value.
    EXPECT_EQ(dump(value), R"({"path":"/usr/bin"})");
    EXPECT_EQ(dumpEscapingSlashes(value), R"({"path":"\/usr\/bin"})");
    EXPECT_EQ(parse(dumpEscapingSlashes(value)), value);
}

// Depth counts every array or object level. kMaxNestingDepth arrays alone pass, but the same
// arrays inside an object are one level too deep.
TEST(Json, RefusesNestingDeeperThanTheLimitBeforeBuildingAnything) {
    const auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) +
               std::string(static_cast<std::size_t>(depth), close);
    };
    EXPECT_TRUE(tryParse(nested(kMaxNestingDepth, '[', ']')));
    EXPECT_FALSE(tryParse(nested(kMaxNestingDepth + 1, '[', ']')));
    // A million levels would overflow the stack of any recursive copy or dump of the value.
    EXPECT_FALSE(tryParse(nested(1000000, '[', ']')));
    EXPECT_THROW(parse("{\"a\":" + nested(kMaxNestingDepth, '[', ']') + "}"), DecodingError);
    // Brackets inside strings, escaped quotes included, are not nesting.
    const std::string inString = "[\"\\\"" + std::string(200, '[') + "\"]";
    ASSERT_TRUE(tryParse(inString));
    EXPECT_EQ(tryParse(inString)->at(0).get<std::string>().size(), 201u);
}

// A string holding the invalid byte 0xFF must not make dump throw, even though it is not valid
// UTF-8.
TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
    Json value = std::string("a\xff");
    EXPECT_NO_THROW(dump(value));
}

}  // namespace
}  // namespace velantrix::json
