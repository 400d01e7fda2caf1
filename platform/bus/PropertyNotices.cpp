/*
 * Watches one service's PropertiesChanged signals for a single property and reports availability
 * for each connection. watch creates NoticeState that is shared by the watcher lambdas and, as raw
 * userdata, by the C callbacks. Each new connection bumps a generation counter, follows the
 * service's owner and adds a match rule; onSubscribed then runs the caller's check, whose late
 * answer is dropped once the state is gone or the generation has moved on. onChanged keeps only
 * signals sent by the owner that name the property, which namesProperty looks for in both the
 * changed and the invalidated lists.
 */
#include "platform/bus/PropertyNotices.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/bus/ServiceOwner.hpp"

namespace velantrix {
namespace {

struct NoticeState {
    PropertyNotices::Source source;
    PropertyNotices::Check check;
    LidNotices::Event onEvent;
    Availability onAvailability;
    // Bumped for every connection, so that a late answer of an earlier one counts for nothing.
    std::uint64_t connection = 0;
    // Weak, so a pending check answer does not keep the state alive.
    std::weak_ptr<NoticeState> self;
    // Must stay declared after source, because its initializer reads source.service.
    ServiceOwner owner{source.service};
};

// namesProperty reads the signal from its current position, starting with the interface argument.
int onChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto* state = static_cast<NoticeState*>(userdata);
    // A notice only from the service itself.
    if (state->owner.sent(signal) &&
        PropertyNotices::namesProperty(signal, state->source.interface, state->source.property))
        state->onEvent();
    return 0;
}

int onSubscribed(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* state = static_cast<NoticeState*>(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        state->onAvailability(
            false, "cannot subscribe to " + state->source.name + "'s property changes (" +
                       (error && error->message ? error->message : "refused") + ")");
        return 0;
    }
    // The check gets the connection that acknowledged the match.
    state->check(sd_bus_message_get_bus(reply),
                 [weak = state->self, connection = state->connection](const std::string& whyNot) {
                     const auto live = weak.lock();
                     // For example: subscribed on generation 1, then a disconnect bumps it to 2,
                     // so a check answer for generation 1 that arrives afterwards is dropped.
                     if (live && live->connection == connection)
                         live->onAvailability(whyNot.empty(), whyNot);
                 });
    return 0;
}

}  // namespace

std::unique_ptr<Subscription> PropertyNotices::watch(Event onEvent, Availability onAvailability) {
    auto state = std::make_shared<NoticeState>(
        NoticeState{source_, check_, std::move(onEvent), std::move(onAvailability), 0, {}});
    state->self = state;
    SystemBusConnection::Watcher watcher;
    watcher.connected = [state](sd_bus* bus) -> std::vector<sd_bus_slot*> {
        // Any answer still pending from an earlier connection now carries an older generation.
        ++state->connection;
        const Source& s = state->source;
        // arg0 matches the first signal argument, the interface name, so the bus filters out
        // changes to other interfaces.
        const std::string rule = std::string("type='signal',sender='") + s.service + "',path='" +
                                 s.path +
                                 "',interface='org.freedesktop.DBus.Properties',member='"
                                 "PropertiesChanged',arg0='" +
                                 s.interface + "'";
        std::vector<sd_bus_slot*> slots;
        // The match is added only after the owner is being followed, so onChanged can check the
        // sender.
        int r = state->owner.follow(bus, slots);
        sd_bus_slot* slot = nullptr;
        if (r >= 0)
            r = sd_bus_add_match_async(bus, &slot, rule.c_str(), onChanged, onSubscribed,
                                       state.get());
        if (r >= 0)
            slots.push_back(slot);
        else
            state->onAvailability(false, "cannot subscribe to " + s.name + "'s property changes (" +
                                             std::strerror(-r) + ")");
        return slots;
    };
    watcher.disconnected = [state](const std::string& why) {
        // The bump also voids a check answer still due from the connection that just ended.
        ++state->connection;
        state->onAvailability(false, why);
    };
    return bus_->watch(std::move(watcher));
}

// limit caps the entries read in each of the two arrays.
bool PropertyNotices::namesProperty(sd_bus_message* signal, const char* interface,
                                    const char* property, int limit) {
    const char* changedInterface = nullptr;
    // The first argument names the interface; a different one means the signal is about something
    // else.
    if (sd_bus_message_read(signal, "s", &changedInterface) < 0 ||
        std::strcmp(changedInterface, interface) != 0)
        return false;
    if (sd_bus_message_enter_container(signal, 'a', "{sv}") <= 0)
        return false;
    int looked = 0;
    // The post-increment leaves looked at limit + 1 only when the cap stopped the loop. With a
    // limit of 2, an array of 1 entry ends with looked at 2, while an array of 2 entries ends at 3
    // and is rejected.
    while (looked++ < limit && sd_bus_message_enter_container(signal, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(signal, "s", &name) < 0)
            return false;
        if (std::strcmp(name, property) == 0)
            return true;
        // A property that is not the one looked for has its value skipped and its entry left,
        // ready for the next entry.
        if (sd_bus_message_skip(signal, "v") < 0 || sd_bus_message_exit_container(signal) < 0)
            return false;
    }
    // The cap was hit, or the array could not be closed.
    if (looked > limit || sd_bus_message_exit_container(signal) < 0)
        return false;
    // Next comes the array of invalidated property names, which carry no values.
    if (sd_bus_message_enter_container(signal, 'a', "s") <= 0)
        return false;
    for (looked = 0; looked < limit; ++looked) {
        const char* name = nullptr;
        // A result of zero here is the end of the array, which means the property was not named.
        if (sd_bus_message_read(signal, "s", &name) <= 0)
            return false;
        if (std::strcmp(name, property) == 0)
            return true;
    }
    // limit names were read without a match.
    return false;
}

}  // namespace velantrix
