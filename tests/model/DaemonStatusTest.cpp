/*
 * Checks the JSON form of the daemon's status snapshot, its event names, and the away summary with
 * its finished-agent entries. Each model is built in code, written with toJSON or encode, read
 * back with fromJSON or decode, and compared field by field. Decoding is strict. Tables of one-key
 * edits to a small valid object record which missing, null or mistyped values must raise
 * json::DecodingError and which are accepted. Optional fields are left out of the output when
 * unset, while list fields are written as empty arrays.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "shared/model/AwaySummary.hpp"
#include "shared/model/DaemonEvent.hpp"
#include "shared/model/DaemonStatus.hpp"

namespace velantrix {
namespace {

using json::Json;

// Smallest object the decoder accepts: the four keys that the decode table shows are required,
// with every other field left to its default. DecodeTable parses it afresh for each row so that
// edits never carry over between cases.
constexpr const char* kMinimalStatus =
    R"({"isBlocking": false, "assertions": [], "lidClosed": false, "helperConnected": true})";

// Each event must map to one exact camel-case string in both directions. The two arrays are
// matched by index, so they must keep the same length and order.
TEST(DaemonEvent, RawValuesRoundTripAsJsonStrings) {
    const DaemonEvent all[] = {DaemonEvent::acquired,      DaemonEvent::released,
                               DaemonEvent::thermalCutout, DaemonEvent::lowBatteryCutout,
                               DaemonEvent::idleRelease,   DaemonEvent::lidClosed,
                               DaemonEvent::lidOpened};
    const char* raw[] = {"acquired",    "released",  "thermalCutout", "lowBatteryCutout",
                         "idleRelease", "lidClosed", "lidOpened"};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(rawValue(all[i]), raw[i]);
        EXPECT_EQ(toJSON(all[i]), Json(raw[i]));
        EXPECT_EQ(daemonEventFromJSON(Json(raw[i])), all[i]);
    }
    // Matching is case-sensitive, so a capitalized name is rejected just like an unknown one. A
    // number is not accepted in place of a name.
    EXPECT_THROW(daemonEventFromJSON(Json("LidClosed")), json::DecodingError);
    EXPECT_THROW(daemonEventFromJSON(Json("slept")), json::DecodingError);
    EXPECT_THROW(daemonEventFromJSON(Json(1)), json::DecodingError);
}

// A default status with only helperConnected set. The list fields come out as empty arrays, and
// the booleans and generation keep their defaults, with sleepBlockConfirmed defaulting to true.
// The four optional fields are omitted rather than written as null.
TEST(DaemonStatus, EmptySnapshotWritesListsAndLeavesOutAbsentFields) {
    DaemonStatus status;
    status.helperConnected = true;
    const Json json = status.toJSON();
    EXPECT_EQ(json.at("assertions"), Json::array());
    EXPECT_EQ(json.at("warnings"), Json::array());
    EXPECT_EQ(json.at("generation"), 0);
    EXPECT_EQ(json.at("paused"), false);
    EXPECT_EQ(json.at("awaySummaryPending"), false);
    EXPECT_EQ(json.at("anotherUserKeepsAwake"), false);
    EXPECT_EQ(json.at("sleepBlockConfirmed"), true);
    for (const char* key : {"cpuTemperatureCelsius", "lastEvent", "lastEventAt", "daemonBootID"})
        EXPECT_FALSE(json.contains(key)) << key;
}

// Decoding the minimal object fills each key it lacks with the same defaults a fresh DaemonStatus
// has, so leaving these fields out does not make decoding fail.
TEST(DaemonStatus, MinimalObjectDecodesWithDefaults) {
    const DaemonStatus status = DaemonStatus::decode(kMinimalStatus);
    EXPECT_FALSE(status.isBlocking);
    EXPECT_TRUE(status.helperConnected);
    EXPECT_FALSE(status.paused);
    EXPECT_FALSE(status.awaySummaryPending);
    EXPECT_FALSE(status.anotherUserKeepsAwake);
    EXPECT_TRUE(status.sleepBlockConfirmed) << "a daemon that does not say meant it in place";
    EXPECT_TRUE(status.warnings.empty());
    EXPECT_EQ(status.generation, 0u);
    EXPECT_EQ(status.lastEvent, std::nullopt);
    EXPECT_EQ(status.daemonBootID, std::nullopt);
}

// Each row edits one key of a fresh copy of kMinimalStatus, removing it when value is nullptr or
// replacing it with the parsed JSON, then checks whether fromJSON throws. Required keys reject
// both removal and a wrong type. Optional keys accept null or absence but still reject a wrong
// type, as paused set to 0 shows. Unknown keys are ignored.
TEST(DaemonStatus, DecodeTable) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;  // JSON text, or nullptr to remove the key
        bool decodes;
    };
    // generation takes the full unsigned 64-bit range, so 18446744073709551615 decodes, and a
    // float with no fraction such as 3.0 is accepted. The values -1, 2.5 and the string "3" fail.
    // An assertion needs all its required fields and a known origin, so both the bare key object
    // and origin "robot" fail.
    const Case cases[] = {
        {"missing isBlocking", "isBlocking", nullptr, false},
        {"missing assertions", "assertions", nullptr, false},
        {"null assertions", "assertions", "null", false},
        {"assertions object", "assertions", "{}", false},
        {"bad assertion", "assertions", R"([{"key":"a"}])", false},
        {"assertion with bad origin", "assertions",
         R"([{"key":"a:1","tool":"a","pid":1,"processName":"a","acquiredAt":1,)"
         R"("lastActivityAt":1,"origin":"robot"}])",
         false},
        {"good assertion", "assertions",
         R"([{"key":"a:1","tool":"a","pid":1,"processName":"a","acquiredAt":1,)"
         R"("lastActivityAt":1}])",
         true},
        {"missing lidClosed", "lidClosed", nullptr, false},
        {"missing helperConnected", "helperConnected", nullptr, false},
        {"helperConnected number", "helperConnected", "1", false},
        {"temperature", "cpuTemperatureCelsius", "71.5", true},
        {"temperature text", "cpuTemperatureCelsius", R"("hot")", false},
        {"lastEvent", "lastEvent", R"("lidOpened")", true},
        {"lastEvent null", "lastEvent", "null", true},
        {"lastEvent unknown", "lastEvent", R"("sleep")", false},
        {"lastEventAt text", "lastEventAt", R"("now")", false},
        {"paused null", "paused", "null", true},
        {"paused number", "paused", "0", false},
        {"awaySummaryPending text", "awaySummaryPending", R"("yes")", false},
        {"warnings null", "warnings", "null", true},
        {"warnings text", "warnings", R"("low battery")", false},
        {"warnings with number", "warnings", R"(["a", 1])", false},
        {"generation max", "generation", "18446744073709551615", true},
        {"generation integral float", "generation", "3.0", true},
        {"generation negative", "generation", "-1", false},
        {"generation fraction", "generation", "2.5", false},
        {"generation text", "generation", R"("3")", false},
        {"boot id upper", "daemonBootID", R"("0F8FAD5B-D9CB-469F-A165-70867728950E")", true},
        {"boot id lower", "daemonBootID", R"("0f8fad5b-d9cb-469f-a165-70867728950e")", true},
        {"boot id null", "daemonBootID", "null", true},
        {"boot id short", "daemonBootID", R"("0F8FAD5B-D9CB-469F-A165")", false},
        {"boot id number", "daemonBootID", "7", false},
        {"unknown key", "future", "[1,2,3]", true},
    };
    for (const auto& c : cases) {
        // Re-parsed on each pass so that every case starts from the unedited minimal object.
        Json object = json::parse(kMinimalStatus);
        if (c.value == nullptr)
            object.erase(c.key);
        else
            object[c.key] = json::parse(c.value);
        if (c.decodes)
            EXPECT_NO_THROW(DaemonStatus::fromJSON(object)) << c.name;
        else
            EXPECT_THROW(DaemonStatus::fromJSON(object), json::DecodingError) << c.name;
    }
    // Top-level input that is not an object, or is not JSON at all, also surfaces as
    // DecodingError.
    EXPECT_THROW(DaemonStatus::decode("[]"), json::DecodingError);
    EXPECT_THROW(DaemonStatus::decode("not json"), json::DecodingError);
}

// Sets every field to a non-default value, including edge values, then encodes, decodes and
// compares field by field. A field dropped on either the writing or the reading side shows up as a
// mismatch.
TEST(DaemonStatus, FullSnapshotRoundTrips) {
    DaemonStatus status;
    status.isBlocking = true;
    Assertion held = Assertion::make("codex:1", "codex", std::nullopt, 12, "codex", 1000.5, 60.0,
                                     AssertionOrigin::hook, true);
    held.waitingFor = "input";
    // The second assertion covers the other shape: a reason string, pid -1, no timeout and manual
    // origin, built with false in the place where the first has true.
    status.assertions = {
        held, Assertion::make("hold:0a0b0c0d", "manual", std::string("lunch"), -1, "manual", 2000,
                              std::nullopt, AssertionOrigin::manual, false)};
    status.lidClosed = true;
    status.helperConnected = true;
    status.cpuTemperatureCelsius = 64.25;
    status.lastEvent = DaemonEvent::lowBatteryCutout;
    status.lastEventAt = 1234.5;
    status.paused = true;
    status.awaySummaryPending = true;
    // An empty warning string must survive the round trip as its own entry.
    status.warnings = {"Helper not installed", ""};
    status.anotherUserKeepsAwake = true;
    status.sleepBlockConfirmed = false;
    status.generation = std::numeric_limits<std::uint64_t>::max();
    status.daemonBootID = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

    const std::string text = status.encode();
    // The boot ID is written in upper case although it was parsed from lower case. generation
    // appears as all twenty digits, not as a rounded floating-point value.
    EXPECT_NE(text.find("\"0F8FAD5B-D9CB-469F-A165-70867728950E\""), std::string::npos);
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
    const DaemonStatus back = DaemonStatus::decode(text);
    EXPECT_EQ(back.isBlocking, status.isBlocking);
    EXPECT_EQ(back.assertions, status.assertions);
    EXPECT_EQ(back.lidClosed, status.lidClosed);
    EXPECT_EQ(back.helperConnected, status.helperConnected);
    EXPECT_EQ(back.cpuTemperatureCelsius, status.cpuTemperatureCelsius);
    EXPECT_EQ(back.lastEvent, status.lastEvent);
    EXPECT_EQ(back.lastEventAt, status.lastEventAt);
    EXPECT_EQ(back.paused, status.paused);
    EXPECT_EQ(back.awaySummaryPending, status.awaySummaryPending);
    EXPECT_EQ(back.warnings, status.warnings);
    EXPECT_EQ(back.anotherUserKeepsAwake, status.anotherUserKeepsAwake);
    EXPECT_EQ(back.sleepBlockConfirmed, status.sleepBlockConfirmed);
    EXPECT_EQ(back.generation, status.generation);
    EXPECT_EQ(back.daemonBootID, status.daemonBootID);
    // anyHoldsDisplay is true while some assertion holds the display. Clearing the flag on the
    // first assertion leaves none, so the second one does not hold it.
    EXPECT_TRUE(back.anyHoldsDisplay());
    DaemonStatus noDisplay = back;
    noDisplay.assertions[0].holdsDisplay = false;
    EXPECT_FALSE(noDisplay.anyHoldsDisplay());
}

// key may be absent or null, and then takes the value of tool. tool, displayName and duration are
// required, duration must be a number, and key must be a string when present.
TEST(FinishedAgentSummary, KeyDefaultsToToolAndOtherKeysAreRequired) {
    const auto noKey = FinishedAgentSummary::fromJSON(
        json::parse(R"({"tool":"codex","displayName":"Codex","duration":12.5})"));
    EXPECT_EQ(noKey.key, "codex");
    EXPECT_EQ(noKey.duration, 12.5);
    const auto nullKey = FinishedAgentSummary::fromJSON(
        json::parse(R"({"key":null,"tool":"aider","displayName":"Aider","duration":1})"));
    EXPECT_EQ(nullKey.key, "aider");

    // Rows in order: displayName missing (key would default), tool missing, duration missing,
    // duration given as text, a numeric key, and an array instead of an object.
    const char* failing[] = {
        R"({"tool":"codex","duration":1})",
        R"({"key":"codex:1","displayName":"Codex","duration":1})",
        R"({"key":"codex:1","tool":"codex","displayName":"Codex"})",
        R"({"key":"codex:1","tool":"codex","displayName":"Codex","duration":"1"})",
        R"({"key":7,"tool":"codex","displayName":"Codex","duration":1})",
        R"(["codex"])",
    };
    for (const char* text : failing)
        EXPECT_THROW(FinishedAgentSummary::fromJSON(json::parse(text)), json::DecodingError)
            << text;
}

// 0.0 and -0.0 compare equal as doubles, so the two summaries are equal and must also hash alike.
// Any other field difference, such as displayName, still breaks equality. id() returns the key
// string.
TEST(FinishedAgentSummary, EqualityAndHashTreatZeroDurationsAlike) {
    FinishedAgentSummary a{"codex:1", "codex", "Codex", 0.0};
    FinishedAgentSummary b{"codex:1", "codex", "Codex", -0.0};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<FinishedAgentSummary>{}(a), std::hash<FinishedAgentSummary>{}(b));
    EXPECT_EQ(a.id(), "codex:1");
    b.displayName = "Codex CLI";
    EXPECT_NE(a, b);
}

// awayDuration is openedAt minus closedAt: 4600.5 - 1000 = 3600.5. An unset peakTemperatureCelsius
// is left out of the JSON and comes back as nullopt, while the cutout flags keep their values.
TEST(AwaySummary, RoundTripsAndReadsStrictly) {
    AwaySummary summary;
    summary.closedAt = 1000;
    summary.openedAt = 4600.5;
    summary.finished = {{"codex:1", "codex", "Codex", 1200}};
    summary.stillActive = {{"claude-code:2", "claude-code", "Claude Code", 3600.5}};
    summary.thermalCutout = true;
    EXPECT_DOUBLE_EQ(summary.awayDuration(), 3600.5);

    const Json json = summary.toJSON();
    EXPECT_FALSE(json.contains("peakTemperatureCelsius"));
    AwaySummary back = AwaySummary::decode(summary.encode());
    EXPECT_EQ(back.finished, summary.finished);
    EXPECT_EQ(back.stillActive, summary.stillActive);
    EXPECT_EQ(back.peakTemperatureCelsius, std::nullopt);
    EXPECT_TRUE(back.thermalCutout);
    EXPECT_FALSE(back.lowBatteryCutout);

    // With a peak set and finished emptied, finished is still written as an empty array and the
    // peak reads back as 88.5.
    summary.peakTemperatureCelsius = 88.5;
    summary.finished.clear();
    const Json withPeak = summary.toJSON();
    EXPECT_EQ(withPeak.at("finished"), Json::array());
    EXPECT_EQ(AwaySummary::fromJSON(withPeak).peakTemperatureCelsius, 88.5);

    struct Case {
        const char* key;
        const char* value;  // nullptr removes the key
        bool decodes;
    };
    // Same one-key edit scheme as the daemon table, based on withPeak. Only the peak temperature
    // may be missing or null. The lists, times and cutout flags are required and must have the
    // right type, so lowBatteryCutout set to 0 fails.
    const Case cases[] = {
        {"peakTemperatureCelsius", nullptr, true},
        {"peakTemperatureCelsius", "null", true},
        {"peakTemperatureCelsius", R"("90")", false},
        {"finished", nullptr, false},
        {"finished", "null", false},
        {"stillActive", nullptr, false},
        {"stillActive", R"([{"tool":"x"}])", false},
        {"closedAt", nullptr, false},
        {"openedAt", R"("later")", false},
        {"thermalCutout", nullptr, false},
        {"lowBatteryCutout", "0", false},
    };
    for (const auto& c : cases) {
        // Copied from withPeak on each pass so that edits do not accumulate.
        Json object = withPeak;
        if (c.value == nullptr)
            object.erase(c.key);
        else
            object[c.key] = json::parse(c.value);
        if (c.decodes)
            EXPECT_NO_THROW(AwaySummary::fromJSON(object))
                << c.key << " " << (c.value ? c.value : "-");
        else
            EXPECT_THROW(AwaySummary::fromJSON(object), json::DecodingError)
                << c.key << " " << (c.value ? c.value : "-");
    }
}

}  // namespace
}  // namespace velantrix
