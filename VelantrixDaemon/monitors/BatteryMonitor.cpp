/*
 * Reads the power supplies on the background work through reading_. Each list of sources that
 * comes back becomes a battery percentage and an on-battery flag, reported through onReading and
 * checked against the low-battery cutout. Reads are asked for by start and by the watch's change
 * notices, which the relay posts to the main loop. Lid and blocking changes ask for them too, and
 * so does a timer every pollInterval while the lid is closed and something blocks. When the watch
 * cannot be made or is lost, only the other reads remain. currentReading gives nothing while a
 * read has stalled.
 */
#include "VelantrixDaemon/monitors/BatteryMonitor.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"
#include "shared/policy/CutoutEvaluators.hpp"

namespace velantrix {

// A read out for 2 × pollInterval counts as stalled; the late flag is ignored, so a stalled read's
// value is evaluated like any other.
BatteryMonitor::BatteryMonitor(std::unique_ptr<PowerSupplies> supplies, Scheduler& scheduler,
                               BackgroundWork& work)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "BatteryMonitor"),
      supplies_(std::move(supplies)),
      pollTimer_(scheduler),
      // The sources live as long as a read that still runs after the monitor has gone.
      reading_(
          work, scheduler, log_, "battery", 2 * pollInterval,
          [supplies = supplies_] { return supplies->read(); },
          [this](std::vector<PowerSource> sources, bool) { evaluate(sources); }),
      relay_(scheduler) {}

// The watch goes first (its thread is joined), then the relay, then the rest.
BatteryMonitor::~BatteryMonitor() = default;

void BatteryMonitor::start() {
    // Reads even when a watch already exists, so a second start only reads again.
    read();
    if (watch_)
        return;
    try {
        // Both callbacks are posted to the main loop through the relay, since the watch may call
        // them from its own thread.
        watch_ = supplies_->watch(relay_.posting([this] { readAfterNow(); }),
                                  relay_.posting([this](std::string why) { noticesLost(why); }));
    } catch (const std::exception& e) {
        log_.error(
            "Failed to create power-source notification source — battery cutout relies on the "
            "lid/blocking poll only");
        log_.info(std::string("power-source notices unavailable: ") + e.what());
    }
}

void BatteryMonitor::noticesLost(const std::string& why) {
    watch_.reset();
    log_.error("power-source notices lost (" + why +
               ") — battery cutout relies on the lid/blocking poll only");
    readAfterNow();  // a change may have gone with the source
}

namespace {

// ratio × 100 as a whole percentage, halves away from zero; absent when it does not fit a signed
// 64-bit integer.
std::optional<std::int64_t> roundedPercent(double ratio) {
    // Example: ratio 0.125 gives 12.5, which rounds to 13.
    const double rounded = std::round(ratio * 100.0);
    // 2^63 is exactly representable; anything at or above it (or below -2^63) does not fit.
    constexpr double limit = 9223372036854775808.0;
    // NaN and infinities fail isfinite and give no percentage.
    if (!std::isfinite(rounded) || rounded >= limit || rounded < -limit)
        return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::optional<std::int64_t> BatteryMonitor::percentage(std::int64_t current, std::int64_t max) {
    // A zero or negative maximum gives no percentage instead of dividing by it.
    if (max <= 0)
        return std::nullopt;
    return roundedPercent(static_cast<double>(current) / static_cast<double>(max));
}

std::optional<BatteryMonitor::Reading> BatteryMonitor::batteryReading(
    const std::vector<PowerSource>& sources) {
    // Any source with mains online, battery or not, overrules the batteries' on-battery flag at
    // the end.
    bool onBattery = false, onMains = false;
    std::vector<const PowerSource*> usable;
    for (const PowerSource& source : sources) {
        onMains = onMains || source.mainsOnline;
        if (!source.internalBattery)
            continue;
        onBattery = onBattery || source.onBattery;
        // Only internal batteries with both capacities and a positive maximum are used; none
        // usable means no reading.
        if (source.currentCapacity && source.maxCapacity && *source.maxCapacity > 0)
            usable.push_back(&source);
    }
    if (usable.empty())
        return std::nullopt;
    std::int64_t current = 0, max = 0;
    bool summed = true;
    // Summing needs every usable battery to share the first one's measure and neither sum to
    // overflow; && stops at the first failure. Example: 30/50 and 40/50 in one measure give
    // 70/100, 70%.
    for (const PowerSource* source : usable)
        summed = summed && source->measure == usable.front()->measure &&
                 !__builtin_add_overflow(current, *source->currentCapacity, &current) &&
                 !__builtin_add_overflow(max, *source->maxCapacity, &max);
    std::optional<std::int64_t> percent;
    if (summed) {
        percent = percentage(current, max);
    } else {  // energy and charge do not add up: each battery's fraction counts alike
        // Example: 20 of 40 in one measure and 3 of 4 in another give (0.5 + 0.75) / 2 = 0.625,
        // which rounds to 63.
        double fractions = 0;
        for (const PowerSource* source : usable)
            fractions += static_cast<double>(*source->currentCapacity) /
                         static_cast<double>(*source->maxCapacity);
        percent = roundedPercent(fractions / static_cast<double>(usable.size()));
    }
    if (!percent)
        return std::nullopt;
    return Reading{*percent, onBattery && !onMains};
}

void BatteryMonitor::evaluate(const std::vector<PowerSource>& sources) {
    // Only the first internal battery with a problem is noted; an empty text is noted when none
    // has one.
    std::string problem;
    for (const PowerSource& source : sources)
        if (source.internalBattery && !source.problem.empty()) {
            problem = "battery " + source.name + ": " + source.problem;
            break;
        }
    problems_.note(problem);
    const auto reading = batteryReading(sources);
    // No reading leaves last_ unchanged and skips onReading and the cutout check.
    if (!reading)
        return;
    const std::int64_t percent = reading->percent;
    const bool onBattery = reading->onBattery;
    last_ = reading;
    if (onReading)
        onReading(percent, onBattery);
    // The evaluator gets the percentage together with the threshold, the enabled setting, the
    // on-battery flag and the lid and blocking flags kept here.
    if (LowBatteryCutoutEvaluator::shouldTrip(percent, thresholdPercent_, enabled_, onBattery,
                                              lidClosed_, isBlocking_)) {
        log_.error("Low-battery cutout: " + std::to_string(percent) +
                   "% <= " + std::to_string(thresholdPercent_) + "% on battery");
        if (onCutout)
            onCutout();
    }
}

std::optional<BatteryMonitor::Reading> BatteryMonitor::currentReading() const {
    // last_ still holds the last value, but it is withheld until a read comes back.
    if (reading_.stalled())
        return std::nullopt;
    return last_;
}

void BatteryMonitor::setLidClosed(bool closed) {
    updateFlag(lidClosed_, closed);
}

void BatteryMonitor::setBlocking(bool blocking) {
    updateFlag(isBlocking_, blocking);
}

void BatteryMonitor::updateFlag(bool& flag, bool value) {
    // An unchanged flag starts no read and leaves the poll timer alone.
    if (flag == value)
        return;
    flag = value;
    read();
    updatePollTimer();
}

void BatteryMonitor::updatePollTimer() {
    if (isBlocking_ && lidClosed_) {
        // The timer is only started when it is not running, so repeated calls keep a single poll.
        if (!pollTimer_.isActive())
            pollTimer_.every(pollInterval, [this] { read(); });
    } else {
        pollTimer_.cancel();
    }
}

}  // namespace velantrix
