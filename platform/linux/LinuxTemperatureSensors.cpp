#include "platform/linux/LinuxTemperatureSensors.hpp"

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

// The hwmon devices whose name is one of names, each with its temperature inputs.
bool readHwmon(const std::string& base, const std::set<std::string>& names,
               TemperatureReadout& readout) {
    bool found = false;
    for (const std::string& device : sortedFolderEntries(base)) {
        const std::string folder = base + "/" + device;
        const AttributeText name = readAttribute(folder + "/name");
        if (name.status != AttributeText::Status::ok || !names.count(name.text))
            continue;
        found = true;
        for (const std::string& file : sortedFolderEntries(folder))
            if (isTempInput(file))
                readMillidegrees(folder + "/" + file, readout);
    }
    return found;
}

bool isCPUZone(const std::string& type) {
    return type == "x86_pkg_temp" || type == "acpitz" || type.find("cpu") != std::string::npos;
}

}  // namespace

TemperatureReadout LinuxTemperatureSensors::readCPU() {
    TemperatureReadout readout;
    const std::string hwmon = sysRoot_ + "/class/hwmon";
    if (readHwmon(hwmon, {"coretemp", "k10temp", "zenpower", "cpu_thermal"}, readout))
        return readout;
    if (readHwmon(hwmon, {"acpitz"}, readout))
        return readout;
    const std::string thermal = sysRoot_ + "/class/thermal";
    for (const std::string& zone : sortedFolderEntries(thermal)) {
        if (zone.rfind("thermal_zone", 0) != 0)
            continue;
        const AttributeText type = readAttribute(thermal + "/" + zone + "/type");
        if (type.status == AttributeText::Status::ok && isCPUZone(type.text))
            readMillidegrees(thermal + "/" + zone + "/temp", readout);
    }
    return readout;
}

}  // namespace velantrix
