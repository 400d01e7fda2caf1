/*
 * Turns the settings file's bytes into a VelantrixSettings plus a list of plain-English problem
 * lines, and writes the record back as JSON. read() screens out missing, blank, unparsable and
 * non-object input. fromJSON() then reads each key through a Reader, which converts the value and,
 * when the value is refused, keeps the field's default and notes why. After every key is read the
 * record is clamped, and comparing a copy taken before the clamp with the result yields the
 * out-of-range lines. Unknown keys are found by comparing against the keys toJSON() writes, and
 * load() and decode() take the same path but drop the problems.
 */
#include "shared/model/VelantrixSettings.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/FileSystem.hpp"

namespace velantrix {

namespace {

using json::Json;

// How a value looks in a problem's line: compact JSON, cut short on a character's boundary.
std::string shortened(std::string text) {
    // The cut moves back while the byte at it is a UTF-8 continuation byte (10xxxxxx), so a
    // multi-byte character is never split. A 50-byte value becomes its first 40 bytes, or fewer,
    // followed by an ellipsis.
    constexpr std::size_t kMostBytes = 40;
    if (text.size() <= kMostBytes)
        return text;
    std::size_t end = kMostBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "…";
}

// The shown() overloads render each field type the way a problem line quotes it. Strings and
// policies go through JSON, so they appear quoted and escaped.
std::string shown(const Json& value) {
    return shortened(json::dump(value));
}
std::string shown(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}
std::string shown(float value) {
    return shown(static_cast<double>(value));
}
std::string shown(std::int64_t value) {
    return std::to_string(value);
}
std::string shown(bool value) {
    return value ? "true" : "false";
}
std::string shown(const std::string& value) {
    return shown(Json(value));
}
std::string shown(AgentWaitingPolicy policy) {
    return shown(Json(std::string(rawValue(policy))));
}

std::string keyText(std::string_view key) {
    return "'" + shortened(std::string(key)) + "'";
}

// What a field takes, as a problem's line names it.
struct Kind {
    // number marks kinds whose values are numeric and bounded, and whole adds that they must be
    // integral. low and high are the bounds range() prints, for example "(1 to 99)".
    std::string name;
    bool number = false;
    bool whole = false;
    double low = 0;
    double high = 0;

    std::string range() const { return "(" + shown(low) + " to " + shown(high) + ")"; }
};

// For non-numeric kinds only the name is used, as in "not true or false" and "not a text".
const Kind kBoolean{"true or false"};
const Kind kText{"a text"};
Kind realIn(double low, double high) {
    return {"a number", true, false, low, high};
}
Kind wholeIn(double low, double high) {
    return {"a whole number", true, true, low, high};
}
// Builds "one of" followed by every policy in allAgentWaitingPolicies as its quoted raw value. The
// first policy follows a space and each later one follows a comma.
Kind policyChoice() {
    std::string name = "one of";
    for (const AgentWaitingPolicy policy : allAgentWaitingPolicies)
        name += std::string(policy == allAgentWaitingPolicies.front() ? " " : ", ") + shown(policy);
    return {name};
}

// Why a value the field's conversion refused does not do.
std::string whyNot(const Json& value, const Kind& kind) {
    // A number is refused either for a fraction in a whole kind or for its size. 20.5 for the
    // battery percent gives "not a whole number". 1e40 for soundVolume (too large for a 32-bit
    // real), or 1e20 for the percent (integral but past 2^63), gives "out of range (…)". Any other
    // type, such as a string given for a number, gives "not " plus the kind's name.
    if (kind.number && value.is_number()) {
        const double number = value.get<double>();
        if (kind.whole && !value.is_number_integer() && std::trunc(number) != number)
            return "not a whole number";
        return "out of range " + kind.range();
    }
    return "not " + kind.name;
}

// Reads the keys of one object, noting what was wrong with them when asked to.
class Reader {
  public:
    Reader(const Json& object, std::vector<std::string>* problems)
        : object_(object), problems_(problems) {}

    // The key's value as the field's type. A missing or null key gives no value, and so does
    // one the conversion refuses, which is noted in `refused` ("'key' is "abc", not ...").
    template <typename Convert>
    auto get(std::string_view key, Convert convert, const Kind& kind, std::string& refused)
        -> std::optional<decltype(convert(std::declval<const Json&>(), key))> {
        // A key that json::find does not return counts as absent: it gives no value and adds no
        // note.
        const Json* value = json::find(object_, key);
        if (value == nullptr)
            return std::nullopt;
        // Only the two JSON exception types mark a refusal. Any other exception passes out to
        // read(), which then falls back to all defaults.
        try {
            return convert(*value, key);
        } catch (const json::DecodingError&) {
        } catch (const nlohmann::json::exception&) {
        }
        // For example, "abc" for soundVolume gives "'soundVolume' is "abc", not a number".
        refused = keyText(key) + " is " + shown(*value) + ", " + whyNot(*value, kind);
        return std::nullopt;
    }

    // Reads the key into the field, which keeps its default when the key gives no value.
    template <typename T, typename Convert>
    void read(std::string_view key, T& field, Convert convert, const Kind& kind) {
        // refused is filled only when get() rejected a value that is present. A missing key
        // therefore leaves the field at its default silently, while a refused one adds ", so its
        // default 0.5 is used" (for soundVolume).
        std::string refused;
        if (auto value = get(key, convert, kind, refused))
            field = *value;
        else if (!refused.empty())
            note(refused + ", so its default " + shown(field) + " is used");
    }

    // After the clamp: a value that it changed was out of range.
    template <typename T>
    void checkRange(std::string_view key, const T& read, const T& clamped, const Kind& kind) {
        // An unchanged value means it was in range. Otherwise the line quotes the file's own text
        // where the key exists: soundVolume 1.5 gives "'soundVolume' is 1.5, out of range (0 to
        // 1), so 1 is used".
        if (read == clamped)
            return;
        const Json* value = json::find(object_, key);
        note(keyText(key) + " is " + (value ? shown(*value) : shown(read)) + ", out of range " +
             kind.range() + ", so " + shown(clamped) + " is used");
    }

    // With no problems list, as in the one-argument fromJSON, notes are dropped.
    void note(std::string problem) {
        if (problems_ != nullptr)
            problems_->push_back(std::move(problem));
    }
    bool noting() const { return problems_ != nullptr; }

  private:
    const Json& object_;
    std::vector<std::string>* problems_;
};

// Infinities and NaN are rejected as a decoding error, so a real field can only receive a finite
// value from JSON.
double toFiniteDouble(const Json& value, std::string_view key) {
    const double number = json::toDouble(value, key);
    if (!std::isfinite(number))
        throw json::DecodingError("'" + std::string(key) + "' is not finite");
    return number;
}

// A 32-bit real: a number beyond its range does not fit and fails to read.
float toFloat(const Json& value, std::string_view key) {
    // The value is checked against the largest float, so a value like 1e39 is refused rather than
    // becoming infinity when narrowed.
    const double number = toFiniteDouble(value, key);
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max()))
        throw json::DecodingError("'" + std::string(key) + "' does not fit a 32-bit real");
    return static_cast<float>(number);
}

// A signed 64-bit integer. Integer text beyond that range reaches us as a real, and those just
// below the minimum round to exactly -2^63; no real of that size is taken as an integer.
std::int64_t toInt64(const Json& value, std::string_view key) {
    // A real whose size is 2^63 or more is refused here, including exactly -2^63.
    if (value.is_number_float() && std::fabs(value.get<double>()) >= 0x1p63)
        throw json::DecodingError("'" + std::string(key) + "' is out of range");
    return json::toInt64(value, key);
}

std::int64_t saturatingTimes60(std::int64_t minutes) {
    std::int64_t seconds = 0;
    // Legacy minutes can be any int64, so a product that overflows is pinned to the matching end.
    // For example, 2^62 minutes gives INT64_MAX, which clamp() then brings down to 3600 seconds.
    if (__builtin_mul_overflow(minutes, std::int64_t{60}, &seconds))
        return minutes < 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
    return seconds;
}

// The 32-bit real as the shortest decimal that reads back to it, so 0.3 is written as 0.3
// rather than as the nearest double of the 32-bit value.
Json floatNumber(float value, std::string_view key) {
    if (!std::isfinite(value))
        return json::finiteNumber(value, key);  // throws
    char buffer[64];
    // to_chars without a precision writes the shortest text that reads back to the same float.
    // Reading that text as a double gives exactly 0.3 for 0.3f, rather than 0.30000001192092896.
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
    double shortest = static_cast<double>(value);
    std::from_chars(std::begin(buffer), result.ptr, shortest);
    return Json(shortest);
}

template <typename T>
void clampInteger(T& field, T low, T high) {
    if (field < low)
        field = low;
    if (field > high)
        field = high;
}

template <typename T>
void clampReal(T& field, T fallback, T low, T high) {
    // A non-finite real first takes the fallback, which clamp() passes as the field's default, so
    // a NaN volume becomes 0.5 before the range checks run.
    if (!std::isfinite(field))
        field = fallback;
    if (field <= low)
        field = low;
    if (field > high)
        field = high;
}

}  // namespace

VelantrixSettings VelantrixSettings::load(const std::string& path) {
    // readWholeFile's result goes straight to decode(), which reads an absent value as all
    // defaults.
    return decode(readWholeFile(path));
}

VelantrixSettings VelantrixSettings::load(const PrivateFolder& folder, const std::string& name) {
    // The read is bounded by kMaxFileBytes.
    return decode(folder.readFile(name, kMaxFileBytes));
}

VelantrixSettings VelantrixSettings::decode(const std::optional<std::string>& bytes) {
    // This takes the same path as read() and discards the problem lines.
    return read(bytes).settings;
}

VelantrixSettings::Reading VelantrixSettings::read(const PrivateFolder& folder,
                                                   const std::string& name) {
    return read(folder.readFile(name, kMaxFileBytes));
}

namespace {

// Where the parser gave up, as "line 3, column 7".
std::string placeOfFault(std::string_view text) {
    // The text is parsed again only to get the parser's byte position of the failure. A text that
    // parses, or any exception other than a parse error, gives "its end".
    try {
        [[maybe_unused]] const Json parsed = Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        std::size_t line = 1;
        std::size_t column = 1;
        // e.byte is one past the faulty character's index, so counting stops just before that
        // character. The min keeps a position past the end of the text within range.
        const std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    } catch (...) {
    }
    return "its end";
}

}  // namespace

VelantrixSettings::Reading VelantrixSettings::read(const std::optional<std::string>& bytes) {
    Reading reading;
    try {
        // A missing file and an empty one say nothing: every setting takes its default.
        if (!bytes || bytes->find_first_not_of(" \t\r\n") == std::string::npos)
            return reading;
        const auto parsed = json::tryParse(*bytes);
        if (!parsed) {
            // nestingWithin decides which failure to report. Text within kMaxNestingDepth levels
            // failed on its syntax and gets a location; deeper text is reported only by its depth.
            reading.problems.push_back(json::nestingWithin(*bytes, json::kMaxNestingDepth)
                                           ? "not valid JSON (at " + placeOfFault(*bytes) +
                                                 "), so every setting takes its default"
                                           : "nested deeper than " +
                                                 std::to_string(json::kMaxNestingDepth) +
                                                 " levels, so every setting takes its default");
            return reading;
        }
        // A valid JSON array, string or number gives one line from notAnObject, and every setting
        // takes its default.
        if (!parsed->is_object()) {
            reading.problems.push_back(json::notAnObject(*parsed) +
                                       ", so every setting takes its default");
            return reading;
        }
        reading.settings = fromJSON(*parsed, &reading.problems);
    } catch (const std::exception&) {
        // Any exception escaping the reading resets the record to defaults. Problem lines noted
        // before the throw stay in the list.
        reading.settings = {};
    }
    return reading;
}

VelantrixSettings VelantrixSettings::fromJSON(const Json& value) {
    return fromJSON(value, nullptr);
}

VelantrixSettings VelantrixSettings::fromJSON(const Json& value,
                                              std::vector<std::string>* problems) {
    // requireObject throws for a non-object. Decoding failures of individual keys do not pass out,
    // because the Reader catches them.
    const Json& object = json::requireObject(value, "settings");
    Reader r(object, problems);
    // These kinds carry the same bounds that clamp() applies, so the range a note prints matches
    // what the clamp enforces.
    const Kind volume = realIn(0, 1);
    const Kind celsius = realIn(50, 105);
    const Kind percent = wholeIn(1, 99);
    const Kind graceMinutes = wholeIn(1, 120);
    const Kind idleSeconds = wholeIn(30, 3600);
    const Kind idleMinutes = wholeIn(1, 60);
    const Kind holdHours = realIn(0.25, 24);
    // Fields start at their declared defaults, which a missing or refused key leaves unchanged.
    VelantrixSettings s;
    r.read("soundOnLidClose", s.soundOnLidClose, json::toBool, kBoolean);
    r.read("soundVolume", s.soundVolume, toFloat, volume);
    r.read("chimeName", s.chimeName, json::toString, kText);
    r.read("sleepSoundEnabled", s.sleepSoundEnabled, json::toBool, kBoolean);
    r.read("sleepChimeWorkComplete", s.sleepChimeWorkComplete, json::toString, kText);
    r.read("sleepChimeHoldExpired", s.sleepChimeHoldExpired, json::toString, kText);
    r.read("sleepChimeSafetyCutout", s.sleepChimeSafetyCutout, json::toString, kText);
    r.read("sleepChimeUserAction", s.sleepChimeUserAction, json::toString, kText);
    r.read("lockOnLidClose", s.lockOnLidClose, json::toBool, kBoolean);
    r.read("thermalCutoutEnabled", s.thermalCutoutEnabled, json::toBool, kBoolean);
    r.read("thermalThresholdCelsius", s.thermalThresholdCelsius, toFiniteDouble, celsius);
    r.read("lowBatteryCutoutEnabled", s.lowBatteryCutoutEnabled, json::toBool, kBoolean);
    r.read("lowBatteryThresholdPercent", s.lowBatteryThresholdPercent, toInt64, percent);
    // The policy kind lists every choice, so a wrong string is reported against all the valid
    // values.
    r.read("agentWaitingPolicy", s.agentWaitingPolicy, agentWaitingPolicyFromJSON, policyChoice());
    r.read("agentWaitingGraceMinutes", s.agentWaitingGraceMinutes, toInt64, graceMinutes);
    r.read("idleReleaseEnabled", s.idleReleaseEnabled, json::toBool, kBoolean);
    // The older key counts only where the newer one gives no value.
    std::string secondsRefused;
    std::string minutesRefused;
    bool fromMinutes = false;
    // get() is used instead of read() so that both keys' refusals are known before any note is
    // written. A present idleReleaseSeconds wins outright, and the minutes key is tried only when
    // the seconds key gives no value. For example, idleReleaseMinutes 5 on its own gives 300
    // seconds.
    if (auto seconds = r.get("idleReleaseSeconds", toInt64, idleSeconds, secondsRefused)) {
        s.idleReleaseSeconds = *seconds;
    } else if (auto minutes =
                   r.get(legacyIdleReleaseMinutesKey, toInt64, idleMinutes, minutesRefused)) {
        s.idleReleaseSeconds = saturatingTimes60(*minutes);
        fromMinutes = true;
    }
    // The seconds refusal names what took its place: the legacy key when that gave a value,
    // otherwise the default of 90.
    if (!secondsRefused.empty())
        r.note(secondsRefused +
               (fromMinutes ? ", so " + keyText(legacyIdleReleaseMinutesKey) + " is used"
                            : ", so its default " + shown(s.idleReleaseSeconds) + " is used"));
    // minutesRefused is set only when the seconds key gave no value and the minutes value was
    // refused, so the default seconds stand.
    if (!minutesRefused.empty())
        r.note(minutesRefused + ", so the default " + shown(s.idleReleaseSeconds) +
               " seconds are used");
    r.read("processSniffingEnabled", s.processSniffingEnabled, json::toBool, kBoolean);
    r.read("autoAcquireForKnownAgents", s.autoAcquireForKnownAgents, json::toBool, kBoolean);
    r.read("agentHoldsEnabled", s.agentHoldsEnabled, json::toBool, kBoolean);
    r.read("manualHoldMaxHours", s.manualHoldMaxHours, toFiniteDouble, holdHours);
    r.read("keepAwakeForBackgroundBash", s.keepAwakeForBackgroundBash, json::toBool, kBoolean);
    r.read("launchAtLogin", s.launchAtLogin, json::toBool, kBoolean);
    r.read("showInMenuBar", s.showInMenuBar, json::toBool, kBoolean);
    r.read("autoInstallUpdates", s.autoInstallUpdates, json::toBool, kBoolean);
    // This copy taken before clamping lets each range note compare the value as read with the
    // clamped one.
    const VelantrixSettings asRead = s;
    s.clamp();
    if (r.noting()) {
        r.checkRange("soundVolume", asRead.soundVolume, s.soundVolume, volume);
        r.checkRange("thermalThresholdCelsius", asRead.thermalThresholdCelsius,
                     s.thermalThresholdCelsius, celsius);
        r.checkRange("lowBatteryThresholdPercent", asRead.lowBatteryThresholdPercent,
                     s.lowBatteryThresholdPercent, percent);
        r.checkRange("agentWaitingGraceMinutes", asRead.agentWaitingGraceMinutes,
                     s.agentWaitingGraceMinutes, graceMinutes);
        // For a value taken from minutes, the note quotes the legacy key and its bounds.
        // idleReleaseMinutes 0 gives 0 seconds, which is clamped to 30 and reported as out of
        // range (1 to 60). find cannot return null here, because fromMinutes required that key to
        // give a value.
        if (fromMinutes && asRead.idleReleaseSeconds != s.idleReleaseSeconds)
            r.note(keyText(legacyIdleReleaseMinutesKey) + " is " +
                   shown(*json::find(object, legacyIdleReleaseMinutesKey)) + ", out of range " +
                   idleMinutes.range() + ", so " + shown(s.idleReleaseSeconds) +
                   " seconds are used");
        else
            r.checkRange("idleReleaseSeconds", asRead.idleReleaseSeconds, s.idleReleaseSeconds,
                         idleSeconds);
        r.checkRange("manualHoldMaxHours", asRead.manualHoldMaxHours, s.manualHoldMaxHours,
                     holdHours);
        // The known keys are exactly those toJSON() writes plus the legacy minutes key. A key
        // added to toJSON() is therefore recognised here without a second list to update.
        const std::set<std::string, std::less<>> known = [&] {
            std::set<std::string, std::less<>> keys;
            const Json written = s.toJSON();
            for (const auto& [key, ignored] : written.items())
                keys.insert(key);
            keys.insert(legacyIdleReleaseMinutesKey);
            return keys;
        }();
        // Each key outside that set gets one line and is otherwise ignored. This check runs only
        // when problems are being collected.
        for (const auto& [key, ignored] : object.items())
            if (known.count(key) == 0)
                r.note("unknown key " + keyText(key) + ", ignored");
    }
    return s;
}

void VelantrixSettings::clamp() {
    // The fallbacks equal the declared defaults, and the bounds match the kinds used in fromJSON.
    clampReal(soundVolume, 0.5f, 0.0f, 1.0f);
    clampReal(thermalThresholdCelsius, 80.0, 50.0, 105.0);
    clampInteger<std::int64_t>(lowBatteryThresholdPercent, 1, 99);
    clampInteger<std::int64_t>(agentWaitingGraceMinutes, 1, 120);
    clampInteger<std::int64_t>(idleReleaseSeconds, 30, 3600);
    clampReal(manualHoldMaxHours, 4.0, 0.25, 24.0);
}

// Every field is written regardless of its range. Reals go through finiteNumber or floatNumber,
// which throw for non-finite values, so a NaN field makes both toJSON() and save() throw.
Json VelantrixSettings::toJSON() const {
    Json object = Json::object();
    object["soundOnLidClose"] = soundOnLidClose;
    object["soundVolume"] = floatNumber(soundVolume, "soundVolume");
    object["chimeName"] = chimeName;
    object["sleepSoundEnabled"] = sleepSoundEnabled;
    object["sleepChimeWorkComplete"] = sleepChimeWorkComplete;
    object["sleepChimeHoldExpired"] = sleepChimeHoldExpired;
    object["sleepChimeSafetyCutout"] = sleepChimeSafetyCutout;
    object["sleepChimeUserAction"] = sleepChimeUserAction;
    object["lockOnLidClose"] = lockOnLidClose;
    object["thermalCutoutEnabled"] = thermalCutoutEnabled;
    object["thermalThresholdCelsius"] =
        json::finiteNumber(thermalThresholdCelsius, "thermalThresholdCelsius");
    object["lowBatteryCutoutEnabled"] = lowBatteryCutoutEnabled;
    object["lowBatteryThresholdPercent"] = lowBatteryThresholdPercent;
    object["agentWaitingPolicy"] = velantrix::toJSON(agentWaitingPolicy);
    object["agentWaitingGraceMinutes"] = agentWaitingGraceMinutes;
    object["idleReleaseEnabled"] = idleReleaseEnabled;
    object["idleReleaseSeconds"] = idleReleaseSeconds;
    object["processSniffingEnabled"] = processSniffingEnabled;
    object["autoAcquireForKnownAgents"] = autoAcquireForKnownAgents;
    object["agentHoldsEnabled"] = agentHoldsEnabled;
    object["manualHoldMaxHours"] = json::finiteNumber(manualHoldMaxHours, "manualHoldMaxHours");
    object["keepAwakeForBackgroundBash"] = keepAwakeForBackgroundBash;
    object["launchAtLogin"] = launchAtLogin;
    object["showInMenuBar"] = showInMenuBar;
    object["autoInstallUpdates"] = autoInstallUpdates;
    return object;
}

void VelantrixSettings::save(const std::string& path) const {
    // toJSON() runs before the file is touched, so an encoding failure leaves the old file in
    // place.
    writeFileAtomically(path, json::dumpPretty(toJSON()));
}

}  // namespace velantrix
