#include "platform/linux/LinuxTemperatureSensors.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "platform/linux/SysfsAttributes.hpp"

namespace velantrix {
namespace {

// Adds the value of one millidegree file to the readout, or its problem.
void readMillidegrees(const std::string& path, TemperatureReadout& readout) {
    const AttributeText value = readAttribute(path);
    if (value.status == AttributeText::Status::missing)
        return;
    if (value.status == AttributeText::Status::unreadable) {
        readout.problems.push_back(path + ": " + value.error);
        return;
    }
    if (const auto millidegrees = parseAttributeInteger(value.text))
        readout.celsius.push_back(static_cast<double>(*millidegrees) / 1000.0);
    else
        readout.problems.push_back(path + ": not a number (\"" + value.text + "\")");
}

bool isTempInput(const std::string& name) {
    const std::string prefix = "temp", suffix = "_input";
    return name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The label of a temp<N>_input file (temp<N>_label), or empty.
std::string labelOf(const std::string& folder, const std::string& input) {
    const std::string label = input.substr(0, input.size() - std::string("input").size()) + "label";
    const AttributeText text = readAttribute(folder + "/" + label);
    return text.status == AttributeText::Status::ok ? text.text : std::string();
}

// The hwmon devices whose name is one of names, each with its temperature inputs. AMD's control
// temperature (label "Tctl") runs a fixed offset above the die on some processors; where the
// device also gives the die's own ("Tdie"), the control value is left out.
TemperatureReadout readHwmon(const std::string& base, const std::set<std::string>& names) {
    TemperatureReadout readout;
    for (const std::string& device : sortedFolderEntries(base)) {
        const std::string folder = base + "/" + device;
        const AttributeText name = readAttribute(folder + "/name");
        if (name.status != AttributeText::Status::ok || !names.count(name.text))
            continue;
        std::vector<std::pair<std::string, std::string>> inputs;  // file, label
        bool hasDie = false;
        for (const std::string& file : sortedFolderEntries(folder)) {
            if (!isTempInput(file))
                continue;
            inputs.emplace_back(file, labelOf(folder, file));
            hasDie = hasDie || inputs.back().second == "Tdie";
        }
        for (const auto& [file, label] : inputs)
            if (!(hasDie && label == "Tctl"))
                readMillidegrees(folder + "/" + file, readout);
    }
    return readout;
}

// The thermal zones whose type passes the test.
TemperatureReadout readZones(const std::string& base, bool (*wanted)(const std::string& type)) {
    TemperatureReadout readout;
    for (const std::string& zone : sortedFolderEntries(base)) {
        if (zone.rfind("thermal_zone", 0) != 0)
            continue;
        const AttributeText type = readAttribute(base + "/" + zone + "/type");
        if (type.status == AttributeText::Status::ok && wanted(type.text))
            readMillidegrees(base + "/" + zone + "/temp", readout);
    }
    return readout;
}

bool isCPUZone(const std::string& type) {
    return type == "x86_pkg_temp" || type.find("cpu") != std::string::npos;
}

bool isAcpiZone(const std::string& type) {
    return type == "acpitz";
}

}  // namespace

TemperatureReadout LinuxTemperatureSensors::readCPU(PlausibleTest plausible) {
    const std::string hwmon = sysRoot_ + "/class/hwmon";
    const std::string thermal = sysRoot_ + "/class/thermal";
    // The processor's own sensors first; the ACPI zone may be anywhere on the board. Each kind is
    // read only when the ones before it gave nothing plausible.
    const std::function<TemperatureReadout()> kinds[] = {
        [&] {
            return readHwmon(hwmon, {"coretemp", "k10temp", "zenpower", "cpu_thermal"});
        },
        [&] { return readZones(thermal, isCPUZone); },
        [&] { return readHwmon(hwmon, {"acpitz"}); },
        [&] { return readZones(thermal, isAcpiZone); },
    };
    TemperatureReadout readout;
    for (const auto& read : kinds) {
        TemperatureReadout kind = read();
        readout.problems.insert(readout.problems.end(), kind.problems.begin(), kind.problems.end());
        if (std::any_of(kind.celsius.begin(), kind.celsius.end(), plausible)) {
            readout.celsius = std::move(kind.celsius);
            break;
        }
    }
    return readout;
}

}  // namespace velantrix
