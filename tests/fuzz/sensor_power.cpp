// The power supplies under a fake /sys (class/power_supply/<supply>/<attribute>): which one is
// the computer's battery, its charge and whether it powers the computer; and the kernel's uevent
// messages, which the input as a whole also stands for.

#include "platform/linux/LinuxPowerSupplies.hpp"
#include "tests/fuzz/SensorTree.hpp"

namespace {

using namespace velantrix;
using fuzz::check;

// A charge: a whole number that is not negative.
std::optional<std::int64_t> chargeAt(const std::string& path) {
    const auto line = fuzz::firstLine(path);
    const auto value = line ? fuzz::strictInteger(*line) : std::nullopt;
    return value && *value >= 0 ? value : std::nullopt;
}

PowerSource expected(const std::string& folder, const std::string& name) {
    PowerSource source;
    source.name = name;
    const auto type = fuzz::firstLine(folder + "/type");
    const auto scope = fuzz::firstLine(folder + "/scope");
    source.internalBattery = type == "Battery" && scope != "Device";
    if (!source.internalBattery)
        return source;
    for (const auto& [now, full] :
         {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
        const auto current = chargeAt(folder + "/" + now);
        const auto max = chargeAt(folder + "/" + full);
        if (current && max) {
            source.currentCapacity = current;
            source.maxCapacity = max;
            break;
        }
    }
    if (!source.currentCapacity) {
        if (const auto capacity = chargeAt(folder + "/capacity")) {
            source.currentCapacity = capacity;
            source.maxCapacity = 100;
        }
    }
    source.onBattery = fuzz::firstLine(folder + "/status") == "Discharging";
    return source;
}

bool namesPowerSupply(std::string_view message) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= message.size();) {
        const auto end = std::min(message.find('\0', at), message.size());
        lines.push_back(message.substr(at, end - at));
        at = end + 1;
    }
    return lines.front().find('@') != std::string_view::npos &&
           std::find(lines.begin(), lines.end(), "SUBSYSTEM=power_supply") != lines.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    check(LinuxPowerSupplies::isPowerSupplyEvent(input) == namesPowerSupply(input),
          "a uevent is about power supplies exactly when it names their subsystem");

    const std::string sys = fuzz::scratchFolder() + "/sys";
    const std::string base = sys + "/class/power_supply";
    fuzz::buildTree(base, input);
    std::vector<PowerSource> sources;
    try {
        sources = LinuxPowerSupplies(sys).read();
    } catch (const std::exception& e) {
        fuzz::fail("reading the power supplies throws nothing", e.what());
    }
    std::vector<PowerSource> wanted;
    for (const std::string& name : fuzz::namesIn(base))
        if (fuzz::sensorfs::exists(base + "/" + name + "/type"))
            wanted.push_back(expected(base + "/" + name, name));
    check(sources.size() == wanted.size(), "every supply with a type is listed, in order");
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const PowerSource& got = sources[i];
        const PowerSource& want = wanted[i];
        const std::string who = got.name;
        check(got.name == want.name, "supplies come by name", who);
        check(got.internalBattery == want.internalBattery, "the computer's battery is found", who);
        check(got.currentCapacity == want.currentCapacity && got.maxCapacity == want.maxCapacity,
              "the charge is read from the first complete pair of numbers", who);
        check(got.onBattery == want.onBattery, "a discharging battery powers the computer", who);
    }
    return 0;
}
