/*
 * Reports sleep and wake from logind and asks logind to suspend. watch creates SleepWatch state
 * that is shared by the watcher's lambdas and, through a raw userdata pointer, by the C callbacks.
 * On each new connection it follows logind's name owner and subscribes asynchronously to
 * PrepareForSleep; onSubscribed reports availability, and onPrepareForSleep turns each signal into
 * willSleep or hasWoken. A lost connection reports unavailability. sleepNow sends Suspend and
 * hands done either nothing or an error.
 */
#include "platform/bus/LogindSystemSleep.hpp"

#include <systemd/sd-bus.h>

#include <string>
#include <utility>

#include "platform/bus/AsyncCall.hpp"
#include "platform/bus/BusHandles.hpp"
#include "platform/bus/ServiceOwner.hpp"

namespace velantrix {
namespace {

// The watcher lambdas hold this state by shared_ptr; the C callbacks get only the raw pointer.
struct SleepWatch {
    SystemSleep::Handler onEvent;
    Availability onAvailability;
    // Tracks which connection currently owns logind's name, so signals from any other sender can
    // be told apart.
    ServiceOwner logind{kLogindService};
};

// Returning 0 lets other handlers still see the message.
int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* watch = static_cast<SleepWatch*>(userdata);
    int start = 0;
    // A notice only from logind itself, and a malformed one is none.
    if (!watch->logind.sent(message) || sd_bus_message_read(message, "b", &start) < 0)
        return 0;
    // True in the signal means sleep is coming, false means the system has woken.
    watch->onEvent(start ? SystemSleep::Event::willSleep : SystemSleep::Event::hasWoken);
    return 0;
}

int onSubscribed(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* watch = static_cast<SleepWatch*>(userdata);
    // The reply is to the AddMatch that installs the subscription.
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        // The error may be null or carry no message; "refused" is used in that case.
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        watch->onAvailability(false, std::string("cannot subscribe to logind's PrepareForSleep (") +
                                         (error && error->message ? error->message : "refused") +
                                         ")");
    } else {
        watch->onAvailability(true, {});
    }
    return 0;
}

}  // namespace

std::unique_ptr<Subscription> LogindSystemSleep::watch(Handler onEvent,
                                                       Availability onAvailability) {
    auto state = std::make_shared<SleepWatch>(SleepWatch{std::move(onEvent), onAvailability});
    SystemBusConnection::Watcher watcher;
    // Runs on each new connection; the returned slots tie the subscriptions to that connection.
    watcher.connected = [state](sd_bus* bus) -> std::vector<sd_bus_slot*> {
        std::vector<sd_bus_slot*> slots;
        // Following the owner may add its own slots to the vector.
        int r = state->logind.follow(bus, slots);
        sd_bus_slot* slot = nullptr;
        // The subscription is attempted only when following the owner succeeded.
        if (r >= 0)
            r = sd_bus_match_signal_async(bus, &slot, kLogindService, kLogindPath, kLogindManager,
                                          "PrepareForSleep", onPrepareForSleep, onSubscribed,
                                          state.get());
        // A failure of either step reports unavailability with strerror of the negated result; any
        // slots the owner added are still returned.
        if (r >= 0)
            slots.push_back(slot);
        else
            state->onAvailability(false, std::string("cannot subscribe to logind's "
                                                     "PrepareForSleep (") +
                                             std::strerror(-r) + ")");
        return slots;
    };
    // Each lost connection reports unavailability with the connection's reason.
    watcher.disconnected = [state](const std::string& why) { state->onAvailability(false, why); };
    return bus_->watch(std::move(watcher));
}

void LogindSystemSleep::sleepNow(SleepAnswer done) {
    bus_->run(
        [done = std::move(done), timeout = callTimeout_](sd_bus* bus, const std::string& why) {
            const std::string context = "cannot ask logind to suspend: ";
            // Without a connection, the error is ENOTCONN with the connection's reason.
            if (!bus) {
                done(SystemSleepError(ENOTCONN, context + why));
                return;
            }
            callMethodAsync(
                bus, kLogindService, kLogindPath, kLogindManager, "Suspend",
                // Not interactive: no password prompt.
                [](sd_bus_message* call) { return sd_bus_message_append(call, "b", 0); }, timeout,
                [done, context](const CallOutcome& outcome) {
                    // Any reply counts as success; a failed call passes on its error code and
                    // text.
                    if (outcome.reply)
                        done(std::nullopt);
                    else
                        done(SystemSleepError(outcome.error, context + outcome.text));
                });
        });
}

}  // namespace velantrix
