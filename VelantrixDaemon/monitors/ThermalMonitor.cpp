#include "VelantrixDaemon/monitors/ThermalMonitor.hpp"

#include <cstdio>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"
#include "shared/policy/CutoutEvaluators.hpp"

namespace velantrix {

ThermalMonitor::ThermalMonitor(std::unique_ptr<CPUTemperatureReader> reader, Scheduler& scheduler)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "ThermalMonitor"),
      reader_(std::move(reader)),
      timer_(scheduler) {}

ThermalMonitor::~ThermalMonitor() = default;

void ThermalMonitor::start() {
    reader_->open();
    if (isBlocking_ && !timer_.isActive()) {
        check();
        timer_.every(pollInterval, [this] { check(); });
    }
}

void ThermalMonitor::setBlocking(bool blocking) {
    if (blocking == isBlocking_)
        return;
    isBlocking_ = blocking;
    if (!blocking) {
        timer_.cancel();
        return;
    }
    if (timer_.isActive())
        return;
    check();
    timer_.every(pollInterval, [this] { check(); });
}

std::optional<double> ThermalMonitor::currentReading() {
    if (const auto celsius = reader_->readCPUTemperature())
        lastReadingCelsius_ = celsius;
    return lastReadingCelsius_;
}

void ThermalMonitor::check() {
    const auto celsius = reader_->readCPUTemperature();
    if (!celsius)
        return;
    lastReadingCelsius_ = celsius;
    if (onReading)
        onReading(*celsius);
    if (!ThermalCutoutEvaluator::shouldTrip(enabled_, lidClosed_, isBlocking_, *celsius,
                                            thresholdCelsius_))
        return;
    char line[128];
    std::snprintf(line, sizeof line, "Thermal cutout: %f°C >= %f°C", *celsius, thresholdCelsius_);
    log_.error(line);
    if (onCutout)
        onCutout();
}

}  // namespace velantrix
