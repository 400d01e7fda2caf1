#pragma once

#include <memory>
#include <string>

#include "VelantrixDaemon/monitors/CPUTemperatureReader.hpp"
#include "VelantrixDaemon/monitors/ProblemLog.hpp"
#include "platform/Logger.hpp"
#include "platform/TemperatureSensors.hpp"

namespace velantrix {

// The CPU temperature from the temperature sensors the system exposes (on Linux: hwmon or the
// thermal zones), with the same plausibility window and mean as the SMC reader. Reads at once
// share only the log of the problems they find, which is locked.
class SensorTemperatureReader final : public CPUTemperatureReader {
  public:
    explicit SensorTemperatureReader(std::unique_ptr<TemperatureSensors> sensors);

    bool open() override { return true; }
    std::optional<double> readCPUTemperature() override;

  private:
    Logger log_;
    std::unique_ptr<TemperatureSensors> sensors_;
    ProblemLog problems_{log_};
};

}  // namespace velantrix
