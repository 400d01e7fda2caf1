#include "shared/model/VelantrixSettings.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include "platform/FileSystem.hpp"

namespace velantrix {

namespace {

using json::Json;

// Reads one key as the field's type. A missing or null key, and any value the conversion
// refuses, give no value: the field keeps its default.
template <typename Convert>
auto readOptional(const Json& object, std::string_view key, Convert convert)
    -> std::optional<decltype(convert(object, key))> {
    const Json* value = json::find(object, key);
    if (value == nullptr)
        return std::nullopt;
    try {
        return convert(*value, key);
    } catch (const json::DecodingError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

template <typename T, typename Convert>
void read(const Json& object, std::string_view key, T& field, Convert convert) {
    if (auto value = readOptional(object, key, convert))
        field = *value;
}

double toFiniteDouble(const Json& value, std::string_view key) {
    const double number = json::toDouble(value, key);
    if (!std::isfinite(number))
        throw json::DecodingError("'" + std::string(key) + "' is not finite");
    return number;
}

// A 32-bit real: a number beyond its range does not fit and fails to read.
float toFloat(const Json& value, std::string_view key) {
    const double number = toFiniteDouble(value, key);
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max()))
        throw json::DecodingError("'" + std::string(key) + "' does not fit a 32-bit real");
    return static_cast<float>(number);
}

// A signed 64-bit integer. Integer text beyond that range reaches us as a real, and those just
// below the minimum round to exactly -2^63; no real of that size is taken as an integer.
std::int64_t toInt64(const Json& value, std::string_view key) {
    if (value.is_number_float() && std::fabs(value.get<double>()) >= 0x1p63)
        throw json::DecodingError("'" + std::string(key) + "' is out of range");
    return json::toInt64(value, key);
}

std::int64_t saturatingTimes60(std::int64_t minutes) {
    std::int64_t seconds = 0;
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
    if (!std::isfinite(field))
        field = fallback;
    if (field <= low)
        field = low;
    if (field > high)
        field = high;
}

}  // namespace

VelantrixSettings VelantrixSettings::load(const std::string& path) {
    return decode(readWholeFile(path));
}

VelantrixSettings VelantrixSettings::load(const PrivateFolder& folder, const std::string& name) {
    return decode(folder.readFile(name, kMaxFileBytes));
}

VelantrixSettings VelantrixSettings::decode(const std::optional<std::string>& bytes) {
    try {
        if (!bytes)
            return {};
        const auto parsed = json::tryParse(*bytes);
        if (!parsed)
            return {};
        return fromJSON(*parsed);
    } catch (const std::exception&) {
        return {};
    }
}

VelantrixSettings VelantrixSettings::fromJSON(const Json& value) {
    const Json& object = json::requireObject(value, "settings");
    VelantrixSettings s;
    read(object, "soundOnLidClose", s.soundOnLidClose, json::toBool);
    read(object, "soundVolume", s.soundVolume, toFloat);
    read(object, "chimeName", s.chimeName, json::toString);
    read(object, "sleepSoundEnabled", s.sleepSoundEnabled, json::toBool);
    read(object, "sleepChimeWorkComplete", s.sleepChimeWorkComplete, json::toString);
    read(object, "sleepChimeHoldExpired", s.sleepChimeHoldExpired, json::toString);
    read(object, "sleepChimeSafetyCutout", s.sleepChimeSafetyCutout, json::toString);
    read(object, "sleepChimeUserAction", s.sleepChimeUserAction, json::toString);
    read(object, "lockOnLidClose", s.lockOnLidClose, json::toBool);
    read(object, "thermalCutoutEnabled", s.thermalCutoutEnabled, json::toBool);
    read(object, "thermalThresholdCelsius", s.thermalThresholdCelsius, toFiniteDouble);
    read(object, "lowBatteryCutoutEnabled", s.lowBatteryCutoutEnabled, json::toBool);
    read(object, "lowBatteryThresholdPercent", s.lowBatteryThresholdPercent, toInt64);
    read(object, "agentWaitingPolicy", s.agentWaitingPolicy, agentWaitingPolicyFromJSON);
    read(object, "agentWaitingGraceMinutes", s.agentWaitingGraceMinutes, toInt64);
    read(object, "idleReleaseEnabled", s.idleReleaseEnabled, json::toBool);
    if (auto seconds = readOptional(object, "idleReleaseSeconds", toInt64))
        s.idleReleaseSeconds = *seconds;
    else if (auto minutes = readOptional(object, legacyIdleReleaseMinutesKey, toInt64))
        s.idleReleaseSeconds = saturatingTimes60(*minutes);
    read(object, "processSniffingEnabled", s.processSniffingEnabled, json::toBool);
    read(object, "autoAcquireForKnownAgents", s.autoAcquireForKnownAgents, json::toBool);
    read(object, "agentHoldsEnabled", s.agentHoldsEnabled, json::toBool);
    read(object, "manualHoldMaxHours", s.manualHoldMaxHours, toFiniteDouble);
    read(object, "keepAwakeForBackgroundBash", s.keepAwakeForBackgroundBash, json::toBool);
    read(object, "launchAtLogin", s.launchAtLogin, json::toBool);
    read(object, "showInMenuBar", s.showInMenuBar, json::toBool);
    read(object, "autoInstallUpdates", s.autoInstallUpdates, json::toBool);
    s.clamp();
    return s;
}

void VelantrixSettings::clamp() {
    clampReal(soundVolume, 0.5f, 0.0f, 1.0f);
    clampReal(thermalThresholdCelsius, 80.0, 50.0, 105.0);
    clampInteger<std::int64_t>(lowBatteryThresholdPercent, 1, 99);
    clampInteger<std::int64_t>(agentWaitingGraceMinutes, 1, 120);
    clampInteger<std::int64_t>(idleReleaseSeconds, 30, 3600);
    clampReal(manualHoldMaxHours, 4.0, 0.25, 24.0);
}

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
    writeFileAtomically(path, json::dumpPretty(toJSON()));
}

}  // namespace velantrix
