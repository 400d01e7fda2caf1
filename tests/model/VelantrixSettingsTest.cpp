/*
 * Pins down VelantrixSettings: its defaults, per-key JSON reading with fallback, clamping to
 * inclusive ranges, the legacy idleReleaseMinutes key, file load and save, and the problem lines
 * that read reports. Cases state only the fields they expect to differ from defaults, and whole
 * records are compared. fromJSON throws only when the top value is not an object, and load turns
 * any unusable file into defaults. save writes all 25 keys, sorted and unclamped, and throws on
 * non-finite reals without touching the old file.
 */
#include "shared/model/VelantrixSettings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velantrix::testing::readFile;
using velantrix::testing::TempDir;

namespace velantrix {
namespace {

using Edit = std::function<void(VelantrixSettings&)>;

// text is the JSON input; an empty expected edit means the result must equal the defaults.
struct Case {
    const char* text;
    Edit expected;  // applied to the defaults
};

// Builds the expected record by applying the case's edit to a default-constructed one, then
// decodes the text; on mismatch the actual record is dumped as JSON so every field shows in the
// failure.
void expectDecodes(const Case& c) {
    VelantrixSettings expected;
    if (c.expected)
        c.expected(expected);
    const VelantrixSettings actual = VelantrixSettings::fromJSON(json::parse(c.text));
    EXPECT_EQ(actual, expected) << c.text << "\n got: " << json::dump(actual.toJSON());
}

TEST(VelantrixSettings, DefaultsAreTheDocumentedValues) {
    const VelantrixSettings d;
    const json::Json expected = json::parse(R"({
        "soundOnLidClose": true, "soundVolume": 0.5, "chimeName": "default",
        "sleepSoundEnabled": true, "sleepChimeWorkComplete": "default",
        "sleepChimeHoldExpired": "default", "sleepChimeSafetyCutout": "default",
        "sleepChimeUserAction": "default", "lockOnLidClose": true,
        "thermalCutoutEnabled": true, "thermalThresholdCelsius": 80.0,
        "lowBatteryCutoutEnabled": true, "lowBatteryThresholdPercent": 20,
        "agentWaitingPolicy": "grace", "agentWaitingGraceMinutes": 10,
        "idleReleaseEnabled": true, "idleReleaseSeconds": 90,
        "processSniffingEnabled": true, "autoAcquireForKnownAgents": false,
        "agentHoldsEnabled": true, "manualHoldMaxHours": 4.0,
        "keepAwakeForBackgroundBash": false, "launchAtLogin": true,
        "showInMenuBar": true, "autoInstallUpdates": true})");
    // Comparing the whole object means a key that toJSON adds or renames fails here until the
    // expected text is updated.
    EXPECT_EQ(d.toJSON(), expected);
    VelantrixSettings clamped = d;
    // Every default lies inside its range, so clamping leaves the record unchanged.
    clamped.clamp();
    EXPECT_EQ(clamped, d);
}

TEST(VelantrixSettings, EveryKeyIsReadAsWritten) {
    VelantrixSettings s;
    s.soundOnLidClose = false;
    s.soundVolume = 0.3f;
    s.chimeName = "glass";
    s.sleepSoundEnabled = false;
    s.sleepChimeWorkComplete = "off";
    s.sleepChimeHoldExpired = "Ping";
    s.sleepChimeSafetyCutout = "Basso";
    s.sleepChimeUserAction = "";
    s.lockOnLidClose = false;
    s.thermalCutoutEnabled = false;
    s.thermalThresholdCelsius = 92.5;
    s.lowBatteryCutoutEnabled = false;
    s.lowBatteryThresholdPercent = 7;
    s.agentWaitingPolicy = AgentWaitingPolicy::keepAwake;
    s.agentWaitingGraceMinutes = 33;
    s.idleReleaseEnabled = false;
    s.idleReleaseSeconds = 301;
    s.processSniffingEnabled = false;
    s.autoAcquireForKnownAgents = true;
    s.agentHoldsEnabled = false;
    s.manualHoldMaxHours = 1.5;
    s.keepAwakeForBackgroundBash = true;
    s.launchAtLogin = false;
    s.showInMenuBar = false;
    s.autoInstallUpdates = false;
    // Every field is moved off its default, including an empty sleep chime name, so a key written
    // under one name and read under another would show up as a mismatch.
    EXPECT_EQ(VelantrixSettings::fromJSON(s.toJSON()), s);
    // The 32-bit volume is written as its shortest decimal form.
    EXPECT_EQ(json::dump(s.toJSON()["soundVolume"]), "0.3");
}

TEST(VelantrixSettings, BadKeysFallBackToTheirDefaultsAlone) {
    // A bad key falls back to its own default while the other keys in the same object are still
    // read. An unknown key is ignored and null counts as a bad value. Policy names are matched
    // case-sensitively, so "Sleep" fails while "sleep" reads.
    const Case cases[] = {
        {R"({})", nullptr},
        {R"({"chimeName": "", "unknownKey": [1, 2]})", [](auto& s) { s.chimeName = ""; }},
        {R"({"soundOnLidClose": null, "lockOnLidClose": false})",
         [](auto& s) { s.lockOnLidClose = false; }},
        // Booleans given as numbers, numbers as Booleans or texts, texts as numbers.
        {R"({"soundOnLidClose": 0, "launchAtLogin": "false", "chimeName": 5})", nullptr},
        {R"({"lowBatteryThresholdPercent": true, "soundVolume": false})", nullptr},
        {R"({"soundVolume": "0.7", "thermalThresholdCelsius": "90"})", nullptr},
        {R"({"agentWaitingPolicy": "Sleep"})", nullptr},
        {R"({"agentWaitingPolicy": "sleep"})",
         [](auto& s) { s.agentWaitingPolicy = AgentWaitingPolicy::sleep; }},
        {R"({"agentWaitingPolicy": "keepAwake", "showInMenuBar": false})",
         [](auto& s) {
             s.agentWaitingPolicy = AgentWaitingPolicy::keepAwake;
             s.showInMenuBar = false;
         }},
        // Integers: fractions and values beyond 64 bits fail to read; whole reals are integers.
        {R"({"lowBatteryThresholdPercent": 20.5})", nullptr},
        {R"({"lowBatteryThresholdPercent": 30.0})",
         [](auto& s) { s.lowBatteryThresholdPercent = 30; }},
        {R"({"agentWaitingGraceMinutes": 9223372036854775808})", nullptr},
        {R"({"agentWaitingGraceMinutes": 18446744073709551615})", nullptr},
        {R"({"agentWaitingGraceMinutes": -9223372036854775809})", nullptr},
        {R"({"agentWaitingGraceMinutes": 1e300})", nullptr},
        {R"({"agentWaitingGraceMinutes": -9223372036854775808})",
         [](auto& s) { s.agentWaitingGraceMinutes = 1; }},
        // A volume too large for a 32-bit real fails to read; reals too large for 64 bits too.
        {R"({"soundVolume": 1e39})", nullptr},
        {R"({"soundVolume": -1e39})", nullptr},
        {R"({"soundVolume": 3e38})", [](auto& s) { s.soundVolume = 1.0f; }},
    };
    // Worked numbers: 30.0 reads as the integer 30, while 20.5 fails and leaves 20.
    // -9223372036854775808 fits in 64 bits, so it reads and then clamps up to 1, while
    // 9223372036854775808 does not and leaves the default 10. For the volume, 3e38 fits a float
    // and clamps to 1.0, while 1e39 does not fit and leaves 0.5.
    for (const auto& c : cases)
        expectDecodes(c);
}

TEST(VelantrixSettings, NumbersAreClampedToInclusiveRanges) {
    // Bounds are inclusive: volume 0 to 1, thermal 50 to 105, battery 1 to 99 percent, grace 1 to
    // 120 minutes, idle 30 to 3600 seconds, manual hold 0.25 to 24 hours. A value past an end
    // becomes that end, e.g. 49.9 becomes 50 and 100 becomes 99.
    const Case cases[] = {
        {R"({"soundVolume": 2})", [](auto& s) { s.soundVolume = 1.0f; }},
        {R"({"soundVolume": -0.5})", [](auto& s) { s.soundVolume = 0.0f; }},
        {R"({"soundVolume": 0})", [](auto& s) { s.soundVolume = 0.0f; }},
        {R"({"soundVolume": 1})", [](auto& s) { s.soundVolume = 1.0f; }},
        {R"({"thermalThresholdCelsius": 50})", [](auto& s) { s.thermalThresholdCelsius = 50; }},
        {R"({"thermalThresholdCelsius": 49.9})", [](auto& s) { s.thermalThresholdCelsius = 50; }},
        {R"({"thermalThresholdCelsius": 105})", [](auto& s) { s.thermalThresholdCelsius = 105; }},
        {R"({"thermalThresholdCelsius": 105.5})", [](auto& s) { s.thermalThresholdCelsius = 105; }},
        {R"({"lowBatteryThresholdPercent": 0})", [](auto& s) { s.lowBatteryThresholdPercent = 1; }},
        {R"({"lowBatteryThresholdPercent": 1})", [](auto& s) { s.lowBatteryThresholdPercent = 1; }},
        {R"({"lowBatteryThresholdPercent": 99})",
         [](auto& s) { s.lowBatteryThresholdPercent = 99; }},
        {R"({"lowBatteryThresholdPercent": 100})",
         [](auto& s) { s.lowBatteryThresholdPercent = 99; }},
        {R"({"agentWaitingGraceMinutes": 0})", [](auto& s) { s.agentWaitingGraceMinutes = 1; }},
        {R"({"agentWaitingGraceMinutes": 120})", [](auto& s) { s.agentWaitingGraceMinutes = 120; }},
        {R"({"agentWaitingGraceMinutes": 500})", [](auto& s) { s.agentWaitingGraceMinutes = 120; }},
        {R"({"idleReleaseSeconds": 10})", [](auto& s) { s.idleReleaseSeconds = 30; }},
        {R"({"idleReleaseSeconds": 30})", [](auto& s) { s.idleReleaseSeconds = 30; }},
        {R"({"idleReleaseSeconds": 3600})", [](auto& s) { s.idleReleaseSeconds = 3600; }},
        {R"({"idleReleaseSeconds": 7200})", [](auto& s) { s.idleReleaseSeconds = 3600; }},
        {R"({"manualHoldMaxHours": 0.1})", [](auto& s) { s.manualHoldMaxHours = 0.25; }},
        {R"({"manualHoldMaxHours": 0.25})", [](auto& s) { s.manualHoldMaxHours = 0.25; }},
        {R"({"manualHoldMaxHours": 24})", [](auto& s) { s.manualHoldMaxHours = 24; }},
        {R"({"manualHoldMaxHours": 100})", [](auto& s) { s.manualHoldMaxHours = 24; }},
    };
    for (const auto& c : cases)
        expectDecodes(c);
}

TEST(VelantrixSettings, ClampGivesNonFiniteRealsTheirDefaults) {
    // clamp gives NaN and either infinity the field's default rather than an end of its range
    // (volume 0.5, thermal 80, hours 4), while the smallest int64 for seconds is finite and clamps
    // to the lower bound 30.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    VelantrixSettings s;
    s.soundVolume = std::numeric_limits<float>::infinity();
    s.thermalThresholdCelsius = -inf;
    s.manualHoldMaxHours = nan;
    s.idleReleaseSeconds = std::numeric_limits<std::int64_t>::min();
    s.clamp();
    EXPECT_EQ(s.soundVolume, 0.5f);
    EXPECT_EQ(s.thermalThresholdCelsius, 80.0);
    EXPECT_EQ(s.manualHoldMaxHours, 4.0);
    EXPECT_EQ(s.idleReleaseSeconds, 30);
}

TEST(VelantrixSettings, LegacyMinutesAreReadOnlyWhenSecondsGiveNoValue) {
    // Minutes are read only when the seconds key is absent or not a whole number (text, null,
    // 45.5). They are then multiplied by 60 and clamped, so 2 gives 120, 0 gives 30 and 60 gives
    // 3600. The extreme 64-bit minute counts end at the matching bound, 3600 or 30. Minutes given
    // as text, a fraction or 1e30 are ignored, leaving 90.
    const Case cases[] = {
        {R"({"idleReleaseMinutes": 2})", [](auto& s) { s.idleReleaseSeconds = 120; }},
        {R"({"idleReleaseMinutes": 2, "idleReleaseSeconds": 45})",
         [](auto& s) { s.idleReleaseSeconds = 45; }},
        {R"({"idleReleaseMinutes": 2, "idleReleaseSeconds": "45"})",
         [](auto& s) { s.idleReleaseSeconds = 120; }},
        {R"({"idleReleaseMinutes": 2, "idleReleaseSeconds": null})",
         [](auto& s) { s.idleReleaseSeconds = 120; }},
        {R"({"idleReleaseMinutes": 2, "idleReleaseSeconds": 45.5})",
         [](auto& s) { s.idleReleaseSeconds = 120; }},
        // A seconds value that reads but is out of range is clamped, never replaced.
        {R"({"idleReleaseMinutes": 2, "idleReleaseSeconds": 5})",
         [](auto& s) { s.idleReleaseSeconds = 30; }},
        {R"({"idleReleaseMinutes": 0})", [](auto& s) { s.idleReleaseSeconds = 30; }},
        {R"({"idleReleaseMinutes": 60})", [](auto& s) { s.idleReleaseSeconds = 3600; }},
        {R"({"idleReleaseMinutes": 9223372036854775807})",
         [](auto& s) { s.idleReleaseSeconds = 3600; }},
        {R"({"idleReleaseMinutes": -9223372036854775808})",
         [](auto& s) { s.idleReleaseSeconds = 30; }},
        {R"({"idleReleaseMinutes": "2"})", nullptr},
        {R"({"idleReleaseMinutes": 1.5})", nullptr},
        {R"({"idleReleaseMinutes": 1e30})", nullptr},
    };
    for (const auto& c : cases)
        expectDecodes(c);
}

TEST(VelantrixSettings, DecoderFailsOnlyWhenTheTopIsNotAnObject) {
    // Every top value other than an object, an empty array included, makes fromJSON throw
    // DecodingError, whereas the bad keys above decode without throwing.
    for (const char* text : {"[]", "null", "3", "\"x\"", "true"})
        EXPECT_THROW(VelantrixSettings::fromJSON(json::parse(text)), json::DecodingError) << text;
}

TEST(VelantrixSettings, LoadGivesDefaultsForAnyUnusableFile) {
    TempDir dir;
    const VelantrixSettings defaults;
    // A missing file and a folder both give defaults without throwing.
    EXPECT_EQ(VelantrixSettings::load(dir.str() + "/config.json"), defaults);
    EXPECT_EQ(VelantrixSettings::load(dir.str()), defaults);  // a folder
    // A pipe nobody writes to is not waited on.
    const std::string pipe = dir.str() + "/pipe.json";
    // mkfifo makes a named pipe readable and writable only by its owner; load has to return
    // defaults without any writer ever opening it.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(VelantrixSettings::load(pipe), defaults);
    // A real beyond the 64-bit range makes the whole file unreadable.
    for (const char* text : {"", "[]", "null", "{\"soundVolume\":", "\xff\xfe", "{} {}",
                             "{\"thermalThresholdCelsius\": 1e400, \"launchAtLogin\": false}"})
        EXPECT_EQ(VelantrixSettings::load(dir.write("config.json", text)), defaults) << text;
    const std::string path = dir.write("config.json", R"({"idleReleaseMinutes": 3})");
    // The legacy key still works through load: 3 minutes become 180 seconds.
    EXPECT_EQ(VelantrixSettings::load(path).idleReleaseSeconds, 180);
}

TEST(VelantrixSettings, SaveWritesAllKeysSortedAndLoadsBack) {
    TempDir dir;
    const std::string path = dir.str() + "/config.json";
    VelantrixSettings defaults;
    // Saving the defaults and loading them back must give an equal record.
    defaults.save(path);
    EXPECT_EQ(VelantrixSettings::load(path), defaults);

    const std::string text = readFile(path).value();
    const json::Json saved = json::parse(text);
    ASSERT_TRUE(saved.is_object());
    // 25 keys, as in the defaults above; the legacy minutes key is never written.
    EXPECT_EQ(saved.size(), 25u);
    EXPECT_FALSE(saved.contains("idleReleaseMinutes"));
    // Keys appear in ascending order in the text itself.
    std::string previous;
    std::size_t count = 0;
    // Each top-level key in the saved text starts after a newline and a two-space indent, so
    // scanning for that pattern visits the keys in file order.
    for (std::size_t at = text.find("\n  \""); at != std::string::npos;
         at = text.find("\n  \"", at + 1)) {
        // at points at the newline; adding 4 skips it, the two spaces and the opening quote, and
        // the key runs to the next quote.
        const auto start = at + 4;
        const std::string key = text.substr(start, text.find('"', start) - start);
        // Strict less-than also rejects a repeated key; the first key is compared with the empty
        // string.
        EXPECT_LT(previous, key);
        previous = key;
        ++count;
    }
    EXPECT_EQ(count, 25u);

    // Saving does not clamp: what is written is the record as it stands.
    VelantrixSettings wide;
    wide.idleReleaseSeconds = 5;
    // 5 is below the lower bound of 30, yet the file holds 5.
    wide.save(path);
    EXPECT_EQ(json::parse(readFile(path).value())["idleReleaseSeconds"], 5);
}

TEST(VelantrixSettings, SaveRefusesNonFiniteRealsAndKeepsThePreviousFile) {
    TempDir dir;
    const std::string path = dir.write("config.json", "previous");
    // Each non-finite value is tried both as the double hour count and narrowed to the float
    // volume.
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
    for (double value : values) {
        VelantrixSettings s;
        s.manualHoldMaxHours = value;
        // The throw leaves the old content "previous" in place, and the folder still holds exactly
        // one entry, so nothing partial is left beside it.
        EXPECT_THROW(s.save(path), json::EncodingError);
        VelantrixSettings v;
        v.soundVolume = static_cast<float>(value);
        EXPECT_THROW(v.save(path), json::EncodingError);
    }
    EXPECT_EQ(readFile(path), "previous");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    VelantrixSettings s;
    // A path whose parent folder does not exist fails with system_error rather than creating the
    // folder.
    EXPECT_THROW(s.save(dir.str() + "/missing/config.json"), std::system_error);
}

// Each problem of a file is told in a line of its own saying what was used instead, while the
// settings stay what the tolerant reading gives.
TEST(VelantrixSettings, ReadingTellsEachProblemOfTheFile) {
    // Each case pairs file text with the exact problem lines, in order, that read must return.
    const struct {
        const char* text;
        std::vector<std::string> problems;
    } cases[] = {
        // Nothing to tell.
        {R"({"soundVolume": 0.3, "idleReleaseMinutes": 2, "agentWaitingPolicy": "sleep"})", {}},
        {"", {}},
        {" \n", {}},
        {R"({"thermalThresholdCelsius": null, "thermalThresholdCelsius": 105})", {}},
        // The file as a whole.
        {"{\"soundVolume\": 0.3,\n  \"chimeName\" \"glass\"}",
         {"not valid JSON (at line 2, column 21), so every setting takes its default"}},
        {"null", {"not a JSON object but null, so every setting takes its default"}},
        {"[1, 2]", {"not a JSON object but an array, so every setting takes its default"}},
        // A key.
        {R"({"soundVolum": 0.3})", {"unknown key 'soundVolum', ignored"}},
        {R"({"thermalThresholdCelsius": 200})",
         {"'thermalThresholdCelsius' is 200, out of range (50 to 105), so 105 is used"}},
        {R"({"manualHoldMaxHours": 0.1})",
         {"'manualHoldMaxHours' is 0.1, out of range (0.25 to 24), so 0.25 is used"}},
        {R"({"idleReleaseSeconds": "abc"})",
         {"'idleReleaseSeconds' is \"abc\", not a whole number, so its default 90 is used"}},
        {R"({"idleReleaseSeconds": "abc", "idleReleaseMinutes": 2})",
         {"'idleReleaseSeconds' is \"abc\", not a whole number, so 'idleReleaseMinutes' is used"}},
        {R"({"idleReleaseMinutes": 0})",
         {"'idleReleaseMinutes' is 0, out of range (1 to 60), so 30 seconds are used"}},
        {R"({"lowBatteryThresholdPercent": 20.5})",
         {"'lowBatteryThresholdPercent' is 20.5, not a whole number, so its default 20 is used"}},
        {R"({"lowBatteryThresholdPercent": 1e30})",
         {"'lowBatteryThresholdPercent' is 1e+30, out of range (1 to 99), so its default 20 is "
          "used"}},
        {R"({"soundVolume": 1e39})",
         {"'soundVolume' is 1e+39, out of range (0 to 1), so its default 0.5 is used"}},
        {R"({"agentWaitingPolicy": "nap"})",
         {"'agentWaitingPolicy' is \"nap\", not one of \"keepAwake\", \"grace\", \"sleep\", so "
          "its default \"grace\" is used"}},
        {R"({"lockOnLidClose": "yes"})",
         {"'lockOnLidClose' is \"yes\", not true or false, so its default true is used"}},
        {R"({"chimeName": 7})",
         {"'chimeName' is 7, not a text, so its default \"default\" is used"}},
        // Several, each once: wrong values first, then values out of range, then unknown keys.
        {R"({"soundVolum": 1, "thermalThresholdCelsius": 200, "agentWaitingPolicy": "nap"})",
         {"'agentWaitingPolicy' is \"nap\", not one of \"keepAwake\", \"grace\", \"sleep\", so "
          "its default \"grace\" is used",
          "'thermalThresholdCelsius' is 200, out of range (50 to 105), so 105 is used",
          "unknown key 'soundVolum', ignored"}},
    };
    // Empty or blank text reports nothing, and a repeated key takes its last value silently. A
    // parse error names its line and column. Reals print in short form, 1e30 as 1e+30. Bad legacy
    // minutes are reported against their own range of 1 to 60, together with the seconds actually
    // used.
    for (const auto& c : cases) {
        const auto reading = VelantrixSettings::read(std::string(c.text));
        EXPECT_EQ(reading.problems, c.problems) << c.text;
        // The settings are those of the tolerant reading, problems or not.
        EXPECT_EQ(reading.settings, VelantrixSettings::decode(std::string(c.text))) << c.text;
    }
    // With no text at all, read reports nothing.
    EXPECT_TRUE(VelantrixSettings::read(std::nullopt).problems.empty());
}

TEST(VelantrixSettings, AValueInAProblemIsCutShortOnACharactersBoundary) {
    // The 30-character key is echoed whole. The value is cut after the 38 'v's: the é that follows
    // is dropped whole rather than split between its two UTF-8 bytes, and an ellipsis replaces the
    // rest and the closing quote.
    const std::string key(30, 'k');
    const std::string value = std::string(38, 'v') + "é" + std::string(100, 'w');
    const auto reading = VelantrixSettings::read("{\"chimeName\": 1, \"" + key +
                                                 "\": 0, \"lockOnLidClose\": \"" + value + "\"}");
    // Three problems: chimeName's wrong type, the long lockOnLidClose value, and the unknown key
    // last, in the wrong-value-first order.
    ASSERT_EQ(reading.problems.size(), 3u);
    EXPECT_EQ(reading.problems[1], "'lockOnLidClose' is \"" + std::string(38, 'v') +
                                       "…, not true or false, so its default true is used");
    EXPECT_EQ(reading.problems[2], "unknown key '" + key + "', ignored");
}

TEST(AgentWaitingPolicy, RawValuesInOrderAndCaseSensitive) {
    // The order of allAgentWaitingPolicies and each spelling are fixed. A wrongly cased name gives
    // nullopt from agentWaitingPolicyFromRawValue but makes agentWaitingPolicyFromJSON throw
    // DecodingError.
    ASSERT_EQ(allAgentWaitingPolicies.size(), 3u);
    EXPECT_EQ(rawValue(allAgentWaitingPolicies[0]), "keepAwake");
    EXPECT_EQ(rawValue(allAgentWaitingPolicies[1]), "grace");
    EXPECT_EQ(rawValue(allAgentWaitingPolicies[2]), "sleep");
    for (auto policy : allAgentWaitingPolicies)
        EXPECT_EQ(agentWaitingPolicyFromRawValue(rawValue(policy)), policy);
    EXPECT_EQ(agentWaitingPolicyFromRawValue("KeepAwake"), std::nullopt);
    EXPECT_THROW(agentWaitingPolicyFromJSON(json::Json("Grace"), "p"), json::DecodingError);
}

}  // namespace
}  // namespace velantrix
