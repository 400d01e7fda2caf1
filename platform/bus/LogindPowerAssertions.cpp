#include "platform/bus/LogindPowerAssertions.hpp"

#include <limits>
#include <utility>

#include "platform/bus/BusHandles.hpp"

namespace velantrix {

void LogindPowerAssertions::list(Listed done) {
    work_.run([this, done = std::move(done)] { done(listNow()); });
}

std::vector<PowerAssertion> LogindPowerAssertions::listNow() const {
    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_system(&rawBus);
    BusHandle bus(rawBus);
    if (r < 0)
        return {};
    sd_bus_message* rawCall = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, kLogindService, kLogindPath,
                                       kLogindManager, "ListInhibitors");
    MessageHandle call(rawCall);
    BusError error;
    sd_bus_message* rawReply = nullptr;
    if (r >= 0)
        r = sd_bus_call(bus.get(), call.get(), busTimeout(callTimeout_), &error.error, &rawReply);
    MessageHandle reply(rawReply);
    if (r < 0)
        return {};
    std::vector<PowerAssertion> locks;
    r = sd_bus_message_enter_container(reply.get(), 'a', "(ssssuu)");
    while (r > 0) {
        const char *what, *who, *why, *mode;
        std::uint32_t uid = 0, pid = 0;
        r = sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (r <= 0)
            break;
        // A pid past the signed range names no process the daemon could watch.
        if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            continue;
        locks.push_back({static_cast<std::int32_t>(pid), what, mode});
    }
    if (r < 0)
        return {};
    return locks;
}

}  // namespace velantrix
