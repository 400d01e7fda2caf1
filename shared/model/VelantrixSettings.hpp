#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/PrivateFolder.hpp"
#include "shared/model/AgentWaitingPolicy.hpp"
#include "shared/model/Json.hpp"

namespace velantrix {

// The user's settings, stored as config.json in the support folder. The menu-bar app writes
// the file; the daemon only reads it. Reading is tolerant: every key has a default, a bad key
// falls back to its default alone, and the numbers are forced into their ranges.
struct VelantrixSettings {
    bool soundOnLidClose = true;
    float soundVolume = 0.5f;  // 0 to 1
    std::string chimeName = "default";
    bool sleepSoundEnabled = true;
    // Pre-sleep cue per release cause: "off", "default" or a sound name.
    std::string sleepChimeWorkComplete = "default";
    std::string sleepChimeHoldExpired = "default";
    std::string sleepChimeSafetyCutout = "default";
    std::string sleepChimeUserAction = "default";
    bool lockOnLidClose = true;
    bool thermalCutoutEnabled = true;
    double thermalThresholdCelsius = 80.0;  // 50 to 105
    bool lowBatteryCutoutEnabled = true;
    std::int64_t lowBatteryThresholdPercent = 20;  // 1 to 99
    AgentWaitingPolicy agentWaitingPolicy = AgentWaitingPolicy::grace;
    std::int64_t agentWaitingGraceMinutes = 10;  // 1 to 120
    bool idleReleaseEnabled = true;
    std::int64_t idleReleaseSeconds = 90;  // 30 to 3600
    bool processSniffingEnabled = true;
    bool autoAcquireForKnownAgents = false;
    bool agentHoldsEnabled = true;
    double manualHoldMaxHours = 4.0;  // 0.25 to 24
    // Kept for the menu-bar app; nothing here reads them.
    bool keepAwakeForBackgroundBash = false;
    bool launchAtLogin = true;
    bool showInMenuBar = true;
    bool autoInstallUpdates = true;

    // The older form of idleReleaseSeconds, read only when that key gives no value.
    static constexpr const char* legacyIdleReleaseMinutesKey = "idleReleaseMinutes";

    // The settings a file gives, with what was wrong in it: one line per problem (not JSON, not
    // an object, a key that is not known, a value of the wrong type, out of range or not one of
    // the choices), each saying what was used in its place; none for a good file, a missing one
    // or an empty one.
    struct Reading;

    // Reads the file at path; any failure (missing, unreadable, not JSON, not an object) gives
    // the defaults. Never throws, never logs.
    static VelantrixSettings load(const std::string& path);
    // The same for the file of that name in the folder (a link there is not followed).
    static VelantrixSettings load(const PrivateFolder& folder, const std::string& name);
    // The same for a file's content, absent when it could not be read.
    static VelantrixSettings decode(const std::optional<std::string>& bytes);
    // load() and decode() telling the problems as well.
    static Reading read(const PrivateFolder& folder, const std::string& name);
    static Reading read(const std::optional<std::string>& bytes);

    // The tolerant decoder: a missing, null or unreadable key takes its default; the result is
    // clamped. Throws json::DecodingError only when the value is not an object.
    static VelantrixSettings fromJSON(const json::Json& value);
    // The same, adding the problems it met to `problems` when given.
    static VelantrixSettings fromJSON(const json::Json& value, std::vector<std::string>* problems);

    // Forces the numeric fields into their ranges; a non-finite real takes its default.
    void clamp();

    // All 25 keys with their current values, unclamped. Throws json::EncodingError when a real is
    // not finite.
    json::Json toJSON() const;

    // Writes the record pretty-printed with sorted keys, atomically (a reader sees the old or the
    // new file, never a mix). Throws json::EncodingError or std::system_error; the previous file
    // stays then.
    void save(const std::string& path) const;

    bool operator==(const VelantrixSettings&) const = default;
};

struct VelantrixSettings::Reading {
    VelantrixSettings settings;
    std::vector<std::string> problems;
};

}  // namespace velantrix
