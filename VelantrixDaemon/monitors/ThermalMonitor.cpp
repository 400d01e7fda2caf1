/*
 * Polls the CPU temperature while blocking and judges whether it is readable. refresh asks
 * BackgroundReading for one read; the result comes back to arrived or stalled on the main loop,
 * and every read reports to onRefreshed. A reading taken while blocking goes to check, which
 * reports it and may trip the cutout. afterQuietSpell_ and lastAnswerAt_ keep a sensor that nobody
 * has asked lately from being called unreadable.
 */
#include "VelantrixDaemon/monitors/ThermalMonitor.hpp"

#include <cstdio>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"
#include "shared/policy/CutoutEvaluators.hpp"

namespace velantrix {

ThermalMonitor::ThermalMonitor(std::unique_ptr<CPUTemperatureReader> reader, Scheduler& scheduler,
                               BackgroundWork& work)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "ThermalMonitor"),
      reader_(std::move(reader)),
      scheduler_(scheduler),
      timer_(scheduler),
      // The reader lives as long as a read that still runs after the monitor has gone.
      reading_(
          work, scheduler, log_, "CPU temperature", maxReadingAge,
          [reader = reader_] { return reader->readCPUTemperature(); },
          [this](std::optional<double> celsius, bool) { arrived(celsius); },
          [this] { stalled(); }) {}

ThermalMonitor::~ThermalMonitor() = default;

void ThermalMonitor::start() {
    reader_->open();
    // start begins polling only when blocking was already set; otherwise setBlocking(true) begins
    // it later.
    if (isBlocking_ && !timer_.isActive()) {
        refresh();
        timer_.every(pollInterval, [this] { refresh(); });
    }
}

void ThermalMonitor::setBlocking(bool blocking) {
    if (blocking == isBlocking_)
        return;
    isBlocking_ = blocking;
    // Stopping cancels only the timer. A read already out still arrives and is stored, but it is
    // not checked.
    if (!blocking) {
        timer_.cancel();
        return;
    }
    if (timer_.isActive())
        return;
    refresh();
    timer_.every(pollInterval, [this] { refresh(); });
}

void ThermalMonitor::refresh() {
    // The quiet-spell state is captured only when no read is out or stalled, so it describes the
    // read that this request starts.
    if (!reading_.reading() && !reading_.stalled())
        afterQuietSpell_ = inQuietSpell();
    reading_.request();
}

std::optional<double> ThermalMonitor::readingCelsius(double maxAge) const {
    // A stall hides even a fresh value. The zero start time means nothing here, because no value
    // has been stored yet.
    if (reading_.stalled() || scheduler_.monotonicNow() - lastReadAt_ > maxAge)
        return std::nullopt;
    return lastReadingCelsius_;
}

bool ThermalMonitor::isUnreadable() const {
    if (readingCelsius())
        return false;
    if (reading_.stalled())
        return true;
    // While a read is out, the state captured when it was asked for decides. For example, if
    // nothing was asked for 31 s, the new read is not unreadable until it answers empty or stalls.
    const bool quiet = reading_.reading() ? afterQuietSpell_ : inQuietSpell();
    return !quiet;
}

bool ThermalMonitor::inQuietSpell() const {
    return !lastAnswerAt_ || scheduler_.monotonicNow() - *lastAnswerAt_ > maxReadingAge;
}

void ThermalMonitor::arrived(std::optional<double> celsius) {
    // Any answer, even an empty one, ends the quiet spell. An empty answer therefore makes the
    // temperature unreadable once the last value ages.
    afterQuietSpell_ = false;
    lastAnswerAt_ = scheduler_.monotonicNow();
    if (celsius) {
        lastReadingCelsius_ = celsius;
        lastReadAt_ = scheduler_.monotonicNow();
        if (isBlocking_)
            check(*celsius);
    }
    refreshed();
}

void ThermalMonitor::stalled() {
    afterQuietSpell_ = false;
    refreshed();
}

void ThermalMonitor::refreshed() {
    if (onRefreshed)
        onRefreshed();
}

void ThermalMonitor::check(double celsius) {
    if (onReading)
        onReading(celsius);
    if (!ThermalCutoutEvaluator::shouldTrip(enabled_, lidClosed_, isBlocking_, celsius,
                                            thresholdCelsius_))
        return;
    char line[128];
    // snprintf cuts the line to fit the 128-byte buffer.
    std::snprintf(line, sizeof line, "Thermal cutout: %f°C >= %f°C", celsius, thresholdCelsius_);
    log_.error(line);
    if (onCutout)
        onCutout();
}

}  // namespace velantrix
