/*
 * Reads the CPU temperature through the platform's sensors with the reader's own plausibility
 * test, notes the readout's first problem in the locked problem log, and returns the mean of the
 * Celsius values as plausibleMean gives it.
 */
#include "VelantrixDaemon/monitors/SensorTemperatureReader.hpp"

#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

SensorTemperatureReader::SensorTemperatureReader(std::unique_ptr<TemperatureSensors> sensors)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "ThermalMonitor"),
      sensors_(std::move(sensors)) {}

std::optional<double> SensorTemperatureReader::readCPUTemperature() {
    const TemperatureReadout readout = sensors_->readCPU(&CPUTemperatureReader::isPlausible);
    // Only the first problem of a readout is noted; a readout with none notes an empty string.
    problems_.note(readout.problems.empty() ? std::string() : readout.problems.front());
    return plausibleMean(readout.celsius);
}

}  // namespace velantrix
