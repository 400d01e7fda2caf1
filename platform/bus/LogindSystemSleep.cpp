#include "platform/bus/LogindSystemSleep.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/bus/BusHandles.hpp"
#include "platform/linux/PollThread.hpp"

namespace velantrix {
namespace {

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(message, "b", &start) < 0)
        return 0;  // a malformed signal is no notice
    const auto& handler = *static_cast<SystemSleep::Handler*>(userdata);
    handler(start ? SystemSleep::Event::willSleep : SystemSleep::Event::hasWoken);
    return 0;
}

// Handles everything the connection has buffered; false once the connection is gone.
bool processAll(sd_bus* bus) {
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return false;
        if (r == 0)
            return true;
    }
}

}  // namespace

std::unique_ptr<Subscription> LogindSystemSleep::watch(Handler onEvent, SourceLost onLost) {
    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_system(&rawBus);
    BusHandle bus(rawBus);
    if (r < 0)
        throw std::runtime_error(std::string("no system bus (") + std::strerror(-r) + ")");
    auto handler = std::make_shared<Handler>(std::move(onEvent));
    sd_bus_slot* rawSlot = nullptr;
    r = sd_bus_match_signal(bus.get(), &rawSlot, kLogindService, kLogindPath, kLogindManager,
                            "PrepareForSleep", onPrepareForSleep, handler.get());
    SlotHandle slot(rawSlot);
    if (r < 0)
        throw std::runtime_error(std::string("cannot subscribe to logind's PrepareForSleep (") +
                                 std::strerror(-r) + ")");
    const int fd = sd_bus_get_fd(bus.get());
    if (fd < 0)
        throw std::runtime_error(std::string("system bus: ") + std::strerror(-fd));
    sd_bus* watched = bus.release();
    sd_bus_slot* match = slot.release();
    return std::make_unique<PollThread>(
        fd, [watched] { return processAll(watched); },
        [onLost] { onLost("the system bus connection was lost"); },
        [watched, match, handler] {
            sd_bus_slot_unref(match);
            sd_bus_flush_close_unref(watched);
        });
}

void LogindSystemSleep::sleepNow(SleepAnswer done) {
    work_.run([this, done = std::move(done)] {
        try {
            suspendNow();
        } catch (const SystemSleepError& refusal) {
            done(refusal);
            return;
        }
        done(std::nullopt);
    });
}

void LogindSystemSleep::suspendNow() const {
    const std::string context = "cannot ask logind to suspend: ";
    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_system(&rawBus);
    BusHandle bus(rawBus);
    if (r < 0)
        throw SystemSleepError(-r, context + "no system bus (" + std::strerror(-r) + ")");
    BusError error;
    sd_bus_message* rawCall = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, kLogindService, kLogindPath,
                                       kLogindManager, "Suspend");
    MessageHandle call(rawCall);
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "b", 0);  // not interactive: no password prompt
    if (r >= 0)
        r = sd_bus_call(bus.get(), call.get(), busTimeout(callTimeout_), &error.error, nullptr);
    if (r < 0)
        throw SystemSleepError(-r, context + error.describe(r));
}

}  // namespace velantrix
