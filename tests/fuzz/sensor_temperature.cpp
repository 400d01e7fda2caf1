// The CPU's temperature sensors under a fake /sys (class/hwmon/<device>/{name,temp*_input} and
// class/thermal/thermal_zone*/{type,temp}): the CPU's devices first, then acpitz, then the CPU's
// thermal zones; every value is its millidegrees, every other text a problem.

#include <cmath>

#include "platform/linux/LinuxTemperatureSensors.hpp"
#include "tests/fuzz/SensorTree.hpp"

namespace {

using namespace velantrix;
using fuzz::check;

// The values and the number of problems the files give.
struct Expected {
    std::vector<double> celsius;
    std::size_t problems = 0;

    void read(const std::string& path) {
        if (!fuzz::sensorfs::exists(path))
            return;
        const auto line = fuzz::firstLine(path);
        const auto value = line ? fuzz::strictInteger(*line) : std::nullopt;
        if (value)
            celsius.push_back(static_cast<double>(*value) / 1000.0);
        else
            ++problems;
    }
};

bool isTempInput(const std::string& name) {
    return name.size() > 10 && name.starts_with("temp") && name.ends_with("_input");
}

bool readHwmon(const std::string& base, std::initializer_list<std::string_view> names,
               Expected& out) {
    bool found = false;
    for (const std::string& device : fuzz::namesIn(base)) {
        const std::string folder = base + "/" + device;
        const auto name = fuzz::firstLine(folder + "/name");
        if (!name || std::find(names.begin(), names.end(), *name) == names.end())
            continue;
        found = true;
        for (const std::string& file : fuzz::namesIn(folder))
            if (isTempInput(file))
                out.read(folder + "/" + file);
    }
    return found;
}

Expected expected(const std::string& sys) {
    Expected out;
    const std::string hwmon = sys + "/class/hwmon";
    if (readHwmon(hwmon, {"coretemp", "k10temp", "zenpower", "cpu_thermal"}, out) ||
        readHwmon(hwmon, {"acpitz"}, out))
        return out;
    const std::string thermal = sys + "/class/thermal";
    for (const std::string& zone : fuzz::namesIn(thermal)) {
        if (!zone.starts_with("thermal_zone"))
            continue;
        const auto type = fuzz::firstLine(thermal + "/" + zone + "/type");
        if (type && (*type == "x86_pkg_temp" || *type == "acpitz" ||
                     type->find("cpu") != std::string::npos))
            out.read(thermal + "/" + zone + "/temp");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sys = fuzz::scratchFolder() + "/sys";
    fuzz::buildTree(sys + "/class", fuzz::text(data, size));
    TemperatureReadout readout;
    try {
        readout = LinuxTemperatureSensors(sys).readCPU();
    } catch (const std::exception& e) {
        fuzz::fail("reading the temperatures throws nothing", e.what());
    }
    const Expected wanted = expected(sys);
    check(readout.celsius == wanted.celsius, "every sensor's millidegrees are read, in order");
    check(readout.problems.size() == wanted.problems, "every unreadable sensor is a problem");
    for (const double celsius : readout.celsius)
        check(std::isfinite(celsius), "a temperature is a finite number");
    return 0;
}
