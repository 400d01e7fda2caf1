// The power supplies under a fake /sys (class/power_supply/<supply>/<attribute>): which one is
// the computer's battery, its charge and whether it powers the computer, judged by what the files
// allow rather than by the reader's order of preference, which may grow; and the kernel's uevent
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

using Charge = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;

// What the files of one supply allow the reader to say about it.
void checkSource(const std::string& folder, const PowerSource& got) {
    const std::string& who = got.name;
    const auto type = fuzz::firstLine(folder + "/type");
    const auto scope = fuzz::firstLine(folder + "/scope");
    check(got.internalBattery == (type == "Battery" && scope != "Device"),
          "the computer's battery is a battery not scoped to a device", who);
    if (!got.internalBattery) {
        check(!got.currentCapacity && !got.maxCapacity && !got.onBattery,
              "only the computer's battery has a charge and powers it", who);
        return;
    }
    if (got.onBattery)
        check(fuzz::firstLine(folder + "/status") == "Discharging",
              "only a discharging battery powers the computer", who);
    check(got.currentCapacity.has_value() == got.maxCapacity.has_value(),
          "a charge has both its figures", who);
    const Charge energy{chargeAt(folder + "/energy_now"), chargeAt(folder + "/energy_full")};
    const Charge charge{chargeAt(folder + "/charge_now"), chargeAt(folder + "/charge_full")};
    const Charge percent{chargeAt(folder + "/capacity"), 100};
    const Charge read{got.currentCapacity, got.maxCapacity};
    if (got.currentCapacity)
        check(read == energy || read == charge || read == percent,
              "a charge is one the files give, each figure a whole number", who);
    // The energy figures come first whenever they are complete and say something.
    const bool emptyBay = fuzz::firstLine(folder + "/present") == "0";
    if (energy.first && energy.second && *energy.second > 0 && !emptyBay)
        check(read == energy, "a complete energy pair is the charge", who);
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
    std::vector<std::string> wanted;
    for (const std::string& name : fuzz::namesIn(base))
        if (fuzz::sensorfs::exists(base + "/" + name + "/type"))
            wanted.push_back(name);
    check(sources.size() == wanted.size(), "every supply with a type is listed");
    for (std::size_t i = 0; i < sources.size(); ++i) {
        check(sources[i].name == wanted[i], "supplies come by name", sources[i].name);
        checkSource(base + "/" + wanted[i], sources[i]);
    }
    return 0;
}
