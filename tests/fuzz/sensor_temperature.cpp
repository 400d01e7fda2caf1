// The CPU's temperature sensors under a fake /sys (class/hwmon/<device>/{name,temp*_input} and
// class/thermal/thermal_zone*/{type,temp}). Which sensors count may grow more careful, so the
// checks hold for any choice: every value is the millidegrees of a sensor file, no file gives
// more than one value or problem, values come only with a plausible one among them, and where a
// CPU's own hwmon device reads plausibly only it counts.

#include <algorithm>
#include <cmath>

#include "VelantrixDaemon/monitors/CPUTemperatureReader.hpp"
#include "platform/linux/LinuxTemperatureSensors.hpp"
#include "tests/fuzz/SensorTree.hpp"

namespace {

using namespace velantrix;
using fuzz::check;

bool isTempInput(const std::string& name) {
    return name.size() > 10 && name.starts_with("temp") && name.ends_with("_input");
}

bool isCPUDevice(const std::optional<std::string>& name) {
    return name == "coretemp" || name == "k10temp" || name == "zenpower" || name == "cpu_thermal";
}

struct Sensors {
    std::size_t files = 0;          // every sensor file the reader may look at
    std::vector<double> values;     // the values they can give
    std::vector<double> cpuValues;  // those of the CPU's own hwmon devices
    bool cpuDevice = false;

    void add(const std::string& path, bool cpu) {
        if (!fuzz::sensorfs::exists(path))
            return;
        ++files;
        const auto line = fuzz::firstLine(path);
        if (const auto value = line ? fuzz::strictInteger(*line) : std::nullopt) {
            values.push_back(static_cast<double>(*value) / 1000.0);
            if (cpu)
                cpuValues.push_back(values.back());
        }
    }
};

Sensors sensorsIn(const std::string& sys) {
    Sensors sensors;
    const std::string hwmon = sys + "/class/hwmon";
    for (const std::string& device : fuzz::namesIn(hwmon)) {
        const std::string folder = hwmon + "/" + device;
        const bool cpu = isCPUDevice(fuzz::firstLine(folder + "/name"));
        sensors.cpuDevice = sensors.cpuDevice || cpu;
        for (const std::string& file : fuzz::namesIn(folder))
            if (isTempInput(file))
                sensors.add(folder + "/" + file, cpu);
    }
    const std::string thermal = sys + "/class/thermal";
    for (const std::string& zone : fuzz::namesIn(thermal))
        if (zone.starts_with("thermal_zone"))
            sensors.add(thermal + "/" + zone + "/temp", false);
    return sensors;
}

// Every value taken from a pool of values, each at most once.
bool drawnFrom(const std::vector<double>& values, std::vector<double> pool) {
    for (const double value : values) {
        const auto it = std::find(pool.begin(), pool.end(), value);
        if (it == pool.end())
            return false;
        pool.erase(it);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sys = fuzz::scratchFolder() + "/sys";
    fuzz::buildTree(sys + "/class", fuzz::text(data, size));
    TemperatureReadout readout;
    try {
        readout = LinuxTemperatureSensors(sys).readCPU(&CPUTemperatureReader::isPlausible);
    } catch (const std::exception& e) {
        fuzz::fail("reading the temperatures throws nothing", e.what());
    }
    const Sensors sensors = sensorsIn(sys);
    for (const double celsius : readout.celsius)
        check(std::isfinite(celsius), "a temperature is a finite number");
    check(readout.celsius.size() + readout.problems.size() <= sensors.files,
          "no sensor file gives more than one value or problem");
    check(drawnFrom(readout.celsius, sensors.values),
          "every value is the millidegrees a sensor file holds");
    const auto plausible = [](const std::vector<double>& values) {
        return std::any_of(values.begin(), values.end(), &CPUTemperatureReader::isPlausible);
    };
    check(readout.celsius.empty() || plausible(readout.celsius),
          "values come only with a plausible one among them");
    if (plausible(sensors.cpuValues))
        check(drawnFrom(readout.celsius, sensors.cpuValues),
              "where the CPU's own device reads plausibly, only it counts");
    return 0;
}
