#include "VelantrixDaemon/monitors/SystemPowerMonitor.hpp"

#include <exception>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

SystemPowerMonitor::SystemPowerMonitor(std::unique_ptr<SystemSleep> system, Scheduler& scheduler)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "PowerMonitor"),
      system_(std::move(system)),
      relay_(scheduler) {
    try {
        watch_ = system_->watch(relay_.posting([this](SystemSleep::Event event) { handle(event); }),
                                relay_.posting([this](std::string why) { noticesLost(why); }));
    } catch (const std::exception& e) {
        log_.error(std::string("cannot receive the system's sleep and wake notices (") + e.what() +
                   ") — wake re-assertion disabled");
    }
}

// The watch goes first (its thread is joined), then the relay, then the rest.
SystemPowerMonitor::~SystemPowerMonitor() = default;

void SystemPowerMonitor::handle(SystemSleep::Event event) {
    // The daemon never holds sleep off, so a coming sleep needs no answer.
    if (event == SystemSleep::Event::hasWoken && onWake)
        onWake();
}

void SystemPowerMonitor::noticesLost(const std::string& why) {
    watch_.reset();
    log_.error("lost the system's sleep and wake notices (" + why +
               ") — wake re-assertion disabled");
}

void SystemPowerMonitor::sleepNow() {
    system_->sleepNow(relay_.posting([this](const std::optional<SystemSleepError>& refusal) {
        if (refusal)
            log_.error("system sleep request failed: " + std::to_string(refusal->code()) + " (" +
                       refusal->what() + ")");
    }));
}

}  // namespace velantrix
