// config.json as the daemon reads it: any bytes give settings within their ranges, and the
// settings written back read the same.

#include <cmath>

#include "shared/model/Json.hpp"
#include "shared/model/VelantrixSettings.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

using namespace velantrix;
using fuzz::check;

namespace {

void checkRanges(const VelantrixSettings& s) {
    check(std::isfinite(s.soundVolume) && s.soundVolume >= 0 && s.soundVolume <= 1,
          "the volume is within 0 to 1");
    check(s.thermalThresholdCelsius >= 50 && s.thermalThresholdCelsius <= 105,
          "the thermal threshold is within 50 to 105");
    check(s.lowBatteryThresholdPercent >= 1 && s.lowBatteryThresholdPercent <= 99,
          "the battery threshold is within 1 to 99");
    check(s.agentWaitingGraceMinutes >= 1 && s.agentWaitingGraceMinutes <= 120,
          "the grace is within 1 to 120 minutes");
    check(s.idleReleaseSeconds >= 30 && s.idleReleaseSeconds <= 3600,
          "the idle release is within 30 to 3600 seconds");
    check(s.manualHoldMaxHours >= 0.25 && s.manualHoldMaxHours <= 24,
          "the hold ceiling is within 0.25 to 24 hours");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    // The file as the daemon loads it.
    const std::string path = fuzz::scratchFolder() + "/config.json";
    fuzz::writeFile(path, bytes);
    const VelantrixSettings loaded = VelantrixSettings::load(path);
    checkRanges(loaded);

    // The same through the decoder: an object reads as the file does, anything else is refused.
    const auto parsed = json::tryParse(bytes);
    if (parsed) {
        try {
            const VelantrixSettings decoded = VelantrixSettings::fromJSON(*parsed);
            check(decoded == loaded, "the decoder reads what the file gives");
        } catch (const json::DecodingError&) {
            check(!parsed->is_object(), "only a value that is not an object is refused");
        }
    } else {
        check(loaded == VelantrixSettings{}, "bytes that are not JSON give the defaults");
    }

    // Written back (as the app saves them), the settings read the same.
    json::Json written;
    try {
        written = loaded.toJSON();
    } catch (const std::exception& e) {
        fuzz::fail("loaded settings encode", e.what());
    }
    const std::string text = json::dumpPretty(written);
    const VelantrixSettings reread = VelantrixSettings::fromJSON(json::parse(text));
    check(reread == loaded, "settings read back as they were written", text);
    return 0;
}
