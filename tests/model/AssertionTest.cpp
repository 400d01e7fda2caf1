/*
 * Checks the Assertion value type: the make factory, JSON encoding and decoding, equality and
 * hashing, and the time helpers. make derives lastActivityAt from acquiredAt, and expiresAt from
 * an optional time-to-live. toJSON omits absent optional fields and refuses non-finite times.
 * fromJSON requires key, tool, pid, processName, acquiredAt and lastActivityAt, treats null
 * optional fields as absent and fills defaults for origin and holdsDisplay.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "shared/model/Assertion.hpp"

namespace velantrix {
namespace {

using json::Json;

// Has a fractional part, so the round trips also cover non-integer seconds.
constexpr double T = 800000000.25;

// The 90-second time-to-live makes expiresAt equal T + 90.
Assertion sample() {
    return Assertion::make("claude-code:abc", "claude-code", std::string("refactor"), 4242,
                           "claude", T, 90.0, AssertionOrigin::hook, true);
}

// All three origins round-trip through their raw values, and matching is case-sensitive.
TEST(AssertionOrigin, RawValuesRoundTripAndAreCaseSensitive) {
    for (auto origin : {AssertionOrigin::hook, AssertionOrigin::manual, AssertionOrigin::sniffed})
        EXPECT_EQ(assertionOriginFromRawValue(rawValue(origin)), origin);
    EXPECT_EQ(rawValue(AssertionOrigin::sniffed), "sniffed");
    EXPECT_EQ(assertionOriginFromRawValue("Hook"), std::nullopt);
    EXPECT_EQ(assertionOriginFromRawValue(""), std::nullopt);
}

// Without a time-to-live, expiresAt is absent and the JSON leaves out its key, as it does for
// reason, waitingFor and processStartTime; a pid of -1 is written as is.
TEST(Assertion, MakeDerivesActivityAndExpiryFromAcquiredAt) {
    const Assertion withTtl = sample();
    EXPECT_EQ(withTtl.lastActivityAt, T);
    EXPECT_EQ(withTtl.expiresAt, T + 90);
    EXPECT_EQ(withTtl.waitingFor, std::nullopt);
    const Json json = withTtl.toJSON();
    EXPECT_EQ(json.at("expiresAt").get<double>(), T + 90);
    EXPECT_EQ(json.at("lastActivityAt").get<double>(), T);

    const Assertion noTtl = Assertion::make("hold:0a1b2c3d", "manual", std::nullopt, -1, "manual",
                                            T, std::nullopt, AssertionOrigin::manual, false);
    EXPECT_EQ(noTtl.expiresAt, std::nullopt);
    const Json noTtlJson = noTtl.toJSON();
    EXPECT_FALSE(noTtlJson.contains("expiresAt"));
    EXPECT_FALSE(noTtlJson.contains("reason"));
    EXPECT_FALSE(noTtlJson.contains("waitingFor"));
    EXPECT_FALSE(noTtlJson.contains("processStartTime"));
    EXPECT_EQ(noTtlJson.at("origin"), "manual");
    EXPECT_EQ(noTtlJson.at("holdsDisplay"), false);
    EXPECT_EQ(noTtlJson.at("pid"), -1);
}

TEST(Assertion, JsonRoundTripKeepsEveryField) {
    Assertion assertion = sample();
    assertion.lastActivityAt = T + 30.5;
    assertion.waitingFor = "permission";
    assertion.origin = AssertionOrigin::sniffed;
    // The largest 64-bit unsigned value must survive both a direct JSON round trip and a dump and
    // parse through text without narrowing.
    assertion.processStartTime = 18446744073709551615ULL;
    EXPECT_EQ(assertion.toJSON().at("processStartTime"), 18446744073709551615ULL);
    EXPECT_EQ(Assertion::fromJSON(assertion.toJSON()), assertion);
    EXPECT_EQ(Assertion::fromJSON(json::parse(json::dump(assertion.toJSON()))), assertion);

    // Empty strings stay present values; they are encoded and decoded as "", not dropped.
    Assertion emptyTexts = sample();
    emptyTexts.reason = "";
    emptyTexts.waitingFor = "";
    const Json json = emptyTexts.toJSON();
    EXPECT_EQ(json.at("reason"), "");
    EXPECT_EQ(json.at("waitingFor"), "");
    EXPECT_EQ(Assertion::fromJSON(json), emptyTexts);
}

// Infinity and NaN cannot be written as JSON numbers, so toJSON throws EncodingError for either
// time.
TEST(Assertion, RefusesToEncodeTimesThatAreNotFinite) {
    Assertion assertion = sample();
    assertion.expiresAt = std::numeric_limits<double>::infinity();
    EXPECT_THROW(assertion.toJSON(), json::EncodingError);
    assertion = sample();
    assertion.acquiredAt = std::nan("");
    EXPECT_THROW(assertion.toJSON(), json::EncodingError);
}

// The smallest object that decodes, with one key changed per case.
Json base() {
    return json::parse(R"({"key":"codex:s1","tool":"codex","pid":12,"processName":"codex",)"
                       R"("acquiredAt":100,"lastActivityAt":101.5})");
}

// Each case starts from base() and removes or replaces one key. pid must be a number with an
// integral value in the 32-bit signed range, so 12.0 passes while 12.5 and the text "12" fail.
// processStartTime must be a non-negative integer, and unknown keys are ignored.
TEST(Assertion, DecodeTable) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;  // JSON text, or nullptr to remove the key
        bool decodes;
    };
    const Case cases[] = {
        {"base", "unused", nullptr, true},
        {"missing key", "key", nullptr, false},
        {"null key", "key", "null", false},
        {"numeric key", "key", "5", false},
        {"missing tool", "tool", nullptr, false},
        {"missing pid", "pid", nullptr, false},
        {"pid max", "pid", "2147483647", true},
        {"pid min", "pid", "-2147483648", true},
        {"pid too big", "pid", "2147483648", false},
        {"pid too small", "pid", "-2147483649", false},
        {"pid integral float", "pid", "12.0", true},
        {"pid fraction", "pid", "12.5", false},
        {"pid text", "pid", R"("12")", false},
        {"pid bool", "pid", "true", false},
        {"missing processName", "processName", nullptr, false},
        {"missing acquiredAt", "acquiredAt", nullptr, false},
        {"acquiredAt text", "acquiredAt", R"("2024-01-01")", false},
        {"missing lastActivityAt", "lastActivityAt", nullptr, false},
        {"null lastActivityAt", "lastActivityAt", "null", false},
        {"reason null", "reason", "null", true},
        {"reason number", "reason", "1", false},
        {"expiresAt null", "expiresAt", "null", true},
        {"expiresAt text", "expiresAt", R"("soon")", false},
        {"origin manual", "origin", R"("manual")", true},
        {"origin null", "origin", "null", true},
        {"origin capitalised", "origin", R"("Hook")", false},
        {"origin unknown", "origin", R"("daemon")", false},
        {"origin number", "origin", "0", false},
        {"holdsDisplay null", "holdsDisplay", "null", true},
        {"holdsDisplay number", "holdsDisplay", "1", false},
        {"waitingFor null", "waitingFor", "null", true},
        {"waitingFor bool", "waitingFor", "false", false},
        {"processStartTime null", "processStartTime", "null", true},
        {"processStartTime zero", "processStartTime", "0", true},
        {"processStartTime negative", "processStartTime", "-1", false},
        {"processStartTime fraction", "processStartTime", "1.5", false},
        {"processStartTime text", "processStartTime", R"("12")", false},
        {"unknown key", "extra", R"({"a":[1]})", true},
    };
    for (const auto& c : cases) {
        Json object = base();
        if (c.value == nullptr)
            object.erase(c.key);
        else
            object[c.key] = json::parse(c.value);
        if (c.decodes)
            EXPECT_NO_THROW(Assertion::fromJSON(object)) << c.name;
        else
            EXPECT_THROW(Assertion::fromJSON(object), json::DecodingError) << c.name;
    }
    // A top-level value that is not an object fails to decode.
    EXPECT_THROW(Assertion::fromJSON(json::parse("[]")), json::DecodingError);
    EXPECT_THROW(Assertion::fromJSON(json::parse("null")), json::DecodingError);
}

// The minimal object decodes to origin hook and holdsDisplay false. Explicit nulls decode the same
// as missing keys, and a null reason is not written back on encode.
TEST(Assertion, DecodingFillsDefaultsAndTreatsNullAsAbsent) {
    const Assertion plain = Assertion::fromJSON(base());
    EXPECT_EQ(plain.origin, AssertionOrigin::hook);
    EXPECT_FALSE(plain.holdsDisplay);
    EXPECT_EQ(plain.reason, std::nullopt);
    EXPECT_EQ(plain.expiresAt, std::nullopt);
    EXPECT_EQ(plain.waitingFor, std::nullopt);
    EXPECT_EQ(plain.acquiredAt, 100);
    EXPECT_EQ(plain.lastActivityAt, 101.5);

    Json nulls = base();
    nulls["origin"] = nullptr;
    nulls["holdsDisplay"] = nullptr;
    nulls["reason"] = nullptr;
    const Assertion fromNulls = Assertion::fromJSON(nulls);
    EXPECT_EQ(fromNulls, plain);
    EXPECT_FALSE(fromNulls.toJSON().contains("reason"));
}

// Equality and hashing agree. An empty waitingFor differs from an absent one, and processStartTime
// takes part in both. -0.0 and 0.0 compare equal, so they must also hash the same to stay
// consistent with ==. The set ends with three members because sample() repeats a.
TEST(Assertion, EqualityAndHashCoverEveryField) {
    const Assertion a = sample();
    EXPECT_EQ(a, sample());
    EXPECT_EQ(std::hash<Assertion>{}(a), std::hash<Assertion>{}(sample()));

    Assertion waitingEmpty = a;
    waitingEmpty.waitingFor = "";
    EXPECT_NE(a, waitingEmpty);

    Assertion negativeZero = a;
    negativeZero.acquiredAt = -0.0;
    Assertion positiveZero = a;
    positiveZero.acquiredAt = 0.0;
    EXPECT_EQ(negativeZero, positiveZero);
    EXPECT_EQ(std::hash<Assertion>{}(negativeZero), std::hash<Assertion>{}(positiveZero));

    Assertion started = a;
    started.processStartTime = 7;
    EXPECT_NE(a, started);
    EXPECT_NE(std::hash<Assertion>{}(a), std::hash<Assertion>{}(started));

    std::unordered_set<Assertion> set{a, waitingEmpty, sample(), started};
    EXPECT_EQ(set.size(), 3u);
}

// age and remaining subtract from the time passed in, not from a clock, so both can go negative.
// Age three seconds before acquisition is -3, and remaining at T + 95 is (T + 90) - (T + 95) = -5.
// remaining is nullopt without an expiry, and id returns the key.
TEST(Assertion, AgeAndRemainingAreMeasuredFromTheGivenTime) {
    const Assertion a = sample();
    EXPECT_EQ(a.id(), "claude-code:abc");
    EXPECT_DOUBLE_EQ(a.age(T + 12), 12);
    EXPECT_DOUBLE_EQ(a.age(T - 3), -3);
    EXPECT_DOUBLE_EQ(*a.remaining(T + 95), -5);
    EXPECT_DOUBLE_EQ(*a.remaining(T), 90);
    Assertion noExpiry = a;
    noExpiry.expiresAt.reset();
    EXPECT_EQ(noExpiry.remaining(T), std::nullopt);
}

}  // namespace
}  // namespace velantrix
