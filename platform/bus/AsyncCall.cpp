/*
 * Bridges sd-bus asynchronous calls to a C++ callback that runs once. Each call gets a heap
 * PendingCall as userdata. onReply turns a reply or an error reply into a CallOutcome. onSlotGone
 * runs when the bus frees the slot: it reports a connection that ended without answering, then
 * deletes the record. callMethodAsync builds and fills the message, and getPropertyAsync narrows
 * it to Properties.Get.
 */
#include "platform/bus/AsyncCall.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/bus/BusHandles.hpp"

namespace velantrix {
namespace {

// The record shared by one call's callbacks; answered keeps done from running again when the slot
// is freed after a reply.
struct PendingCall {
    CallAnswer done;
    bool answered = false;

    void finish(const CallOutcome& outcome) {
        answered = true;
        // Moved out first: done may be the last owner of things it touches.
        CallAnswer answer = std::move(done);
        answer(outcome);
    }
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<PendingCall*>(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        int code = sd_bus_message_get_errno(reply);
        // An error reply may map to no errno; EIO keeps the error nonzero so callers still see a
        // failure.
        if (code <= 0)
            code = EIO;
        std::string text = error && error->message ? error->message : std::strerror(code);
        if (error && error->name)
            text += std::string(" (") + error->name + ")";
        pending->finish({nullptr, code, text, sd_bus_message_get_bus(reply)});
    } else {
        pending->finish({reply, 0, {}, sd_bus_message_get_bus(reply)});
    }
    return 0;
}

// Runs when the bus frees the slot, either after onReply or when the connection goes away
// unanswered; in both cases the record is deleted here.
void onSlotGone(void* userdata) {
    auto* pending = static_cast<PendingCall*>(userdata);
    if (!pending->answered)
        pending->finish({nullptr, ECONNRESET, "the system bus connection closed", nullptr});
    delete pending;
}

}  // namespace

void callAsync(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds timeout,
               CallAnswer done) {
    // Freed by onSlotGone once the call is sent, or just below when sending fails.
    auto* pending = new PendingCall{std::move(done)};
    sd_bus_slot* slot = nullptr;
    const int r = bus && call
                      ? sd_bus_call_async(bus, &slot, call, onReply, pending, busTimeout(timeout))
                      : -ENOTCONN;
    // Nothing was queued, so no callback will run: the caller is answered now and the record is
    // freed here.
    if (r < 0) {
        pending->finish({nullptr, -r, std::strerror(-r), nullptr});
        delete pending;
        return;
    }
    // The bus owns the slot from here on; it is freed (and the destroy callback run) after the
    // answer, or with the connection.
    sd_bus_slot_set_destroy_callback(slot, onSlotGone);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

void callMethodAsync(sd_bus* bus, const char* service, const char* path, const char* interface,
                     const char* member, const std::function<int(sd_bus_message*)>& append,
                     std::chrono::milliseconds timeout, CallAnswer done, bool autoStart) {
    sd_bus_message* raw = nullptr;
    int r = bus ? sd_bus_message_new_method_call(bus, &raw, service, path, interface, member)
                : -ENOTCONN;
    MessageHandle call(raw);
    if (r >= 0 && !autoStart)
        r = sd_bus_message_set_auto_start(call.get(), 0);
    if (r >= 0 && append)
        r = append(call.get());
    // A failure before sending answers done directly and never reaches callAsync; MessageHandle
    // frees the partly built message.
    if (r < 0) {
        done({nullptr, -r, std::strerror(-r), nullptr});
        return;
    }
    callAsync(bus, call.get(), timeout, std::move(done));
}

void getPropertyAsync(sd_bus* bus, const char* service, const char* path, const char* interface,
                      const char* property, std::chrono::milliseconds timeout, CallAnswer done,
                      bool autoStart) {
    callMethodAsync(
        bus, service, path, "org.freedesktop.DBus.Properties", "Get",
        [interface, property](sd_bus_message* call) {
            return sd_bus_message_append(call, "ss", interface, property);
        },
        timeout, std::move(done), autoStart);
}

}  // namespace velantrix
