/*
 * Lists logind's inhibitor locks asynchronously. list queues ListInhibitors on the bus thread, and
 * locksIn turns the reply's array of (what, who, why, mode, uid, pid) records into PowerAssertion
 * entries of pid, what and mode. Any failure yields an empty list.
 */
#include "platform/bus/LogindPowerAssertions.hpp"

#include <systemd/sd-bus.h>

#include <limits>
#include <string>
#include <utility>

#include "platform/bus/AsyncCall.hpp"
#include "platform/bus/BusHandles.hpp"

namespace velantrix {

void LogindPowerAssertions::list(Listed done) {
    bus_->run([done = std::move(done), timeout = callTimeout_](sd_bus* bus, const std::string&) {
        // With no connection the reason is dropped and an empty list is reported.
        if (!bus) {
            done({});
            return;
        }
        callMethodAsync(
            bus, kLogindService, kLogindPath, kLogindManager, "ListInhibitors", nullptr, timeout,
            [done](const CallOutcome& outcome) {
                done(outcome.reply ? locksIn(outcome.reply) : std::vector<PowerAssertion>{});
            });
    });
}

std::vector<PowerAssertion> LogindPowerAssertions::locksIn(sd_bus_message* reply) {
    std::vector<PowerAssertion> locks;
    // A positive result means the array was entered; each read after that returns 0 at the end of
    // the array.
    int r = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    while (r > 0) {
        const char *what, *who, *why, *mode;
        std::uint32_t uid = 0, pid = 0;
        r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        // A zero result marks the end of the array and a negative one an error; both stop the
        // loop.
        if (r <= 0)
            break;
        // A pid past the signed range names no process the daemon could watch.
        if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            continue;
        locks.push_back({static_cast<std::int32_t>(pid), what, mode});
    }
    // A read error anywhere discards the entries already read, so a list is never partial.
    if (r < 0)
        return {};
    return locks;
}

}  // namespace velantrix
