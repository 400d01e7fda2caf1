#include "VelantrixDaemon/monitors/LidStateMonitor.hpp"

#include <exception>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

LidStateMonitor::LidStateMonitor(std::unique_ptr<LidSensor> sensor, Scheduler& scheduler)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "LidMonitor"),
      sensor_(std::move(sensor)),
      pollTimer_(scheduler),
      relay_(scheduler) {
    const LidReading first = sensor_->read();
    if (first.position == LidReading::Position::noLid) {
        log_.info("no lid switch — the lid counts as open");
        return;
    }
    apply(first);
    try {
        watch_ = sensor_->watch(relay_.posting([this] { refresh(); }),
                                relay_.posting([this](std::string why) { noticesLost(why); }));
    } catch (const std::exception& e) {
        polling_ = true;
        log_.error(std::string("no lid change notices (") + e.what() +
                   ") — re-reading the lid every 60 s while blocking");
    }
}

void LidStateMonitor::noticesLost(const std::string& why) {
    watch_.reset();
    polling_ = true;
    log_.error("lid change notices lost (" + why +
               ") — re-reading the lid every 60 s while blocking");
    refresh();  // a change may have gone with the source
    updatePollTimer();
}

// The watch goes first (its thread is joined), then the relay, then the rest.
LidStateMonitor::~LidStateMonitor() = default;

void LidStateMonitor::refresh() {
    apply(sensor_->read());
}

void LidStateMonitor::apply(const LidReading& reading) {
    problems_.note(reading.problem);
    const bool closed = reading.position == LidReading::Position::closed;
    if (closed == isLidClosed_)
        return;
    log_.notice(std::string("lid ") + (closed ? "CLOSED" : "OPENED"));
    isLidClosed_ = closed;
    if (onChange)
        onChange(closed);
}

void LidStateMonitor::setBlocking(bool blocking) {
    if (blocking == isBlocking_)
        return;
    isBlocking_ = blocking;
    updatePollTimer();
}

void LidStateMonitor::updatePollTimer() {
    if (!polling_)
        return;
    if (!isBlocking_) {
        pollTimer_.cancel();
        return;
    }
    if (pollTimer_.isActive())
        return;
    pollTimer_.every(pollInterval, [this] { refresh(); });
    refresh();
}

}  // namespace velantrix
