/*
 * Relays the system's sleep and wake notices to the main loop: the constructor subscribes through
 * system_->watch, and both of its callbacks are wrapped by relay_.posting, so handle and
 * availability run on the main loop. handle calls onWake only after a wake. availability keeps
 * registered_ and logs only when the notices are first known or change state. sleepNow hands the
 * request to the platform and logs a refusal through the same relay.
 */
#include "VelantrixDaemon/monitors/SystemPowerMonitor.hpp"

#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

SystemPowerMonitor::SystemPowerMonitor(std::unique_ptr<SystemSleep> system, Scheduler& scheduler)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "PowerMonitor"),
      system_(std::move(system)),
      relay_(scheduler) {
    // watch_ keeps the subscription alive. Its callbacks use this, which the destruction order
    // noted below keeps valid.
    watch_ = system_->watch(
        relay_.posting([this](SystemSleep::Event event) { handle(event); }),
        relay_.posting([this](bool available, std::string why) { availability(available, why); }));
}

// The watch goes first (its thread is joined), then the relay, then the rest.
SystemPowerMonitor::~SystemPowerMonitor() = default;

void SystemPowerMonitor::handle(SystemSleep::Event event) {
    // The daemon never holds sleep off, so a coming sleep needs no answer.
    if (event == SystemSleep::Event::hasWoken && onWake)
        onWake();
}

void SystemPowerMonitor::availability(bool available, const std::string& why) {
    // The first state reported is always handled; after that, only a change is. For example: true
    // first gives no log line, then false logs "lost", then true logs "again". false first logs
    // "cannot receive".
    if (told_ && available == registered_)
        return;
    const bool hadThem = registered_;
    registered_ = available;
    if (available) {
        if (told_)
            log_.notice("receiving the system's sleep and wake notices again");
    } else {
        log_.error(std::string(hadThem ? "lost" : "cannot receive") +
                   " the system's sleep and wake notices (" + why +
                   ") — wake re-assertion disabled until the system bus answers");
    }
    told_ = true;
}

void SystemPowerMonitor::sleepNow() {
    // The answer is relayed to the main loop and only logged, so a refused sleep is never retried.
    system_->sleepNow(relay_.posting([this](const std::optional<SystemSleepError>& refusal) {
        if (refusal)
            log_.error("system sleep request failed: " + std::to_string(refusal->code()) + " (" +
                       refusal->what() + ")");
    }));
}

}  // namespace velantrix
