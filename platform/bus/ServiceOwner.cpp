#include "platform/bus/ServiceOwner.hpp"

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

namespace velantrix {
namespace {

// The bus itself: the sender of its own messages, a name no connection may own.
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

}  // namespace

int ServiceOwner::follow(sd_bus* bus, std::vector<sd_bus_slot*>& slots) {
    owner_.clear();
    const std::string rule = std::string("type='signal',sender='") + kBusName + "',path='" +
                             kBusPath + "',interface='" + kBusName +
                             "',member='NameOwnerChanged',arg0='" + service_ + "'";
    sd_bus_slot* changes = nullptr;
    int r = sd_bus_add_match_async(bus, &changes, rule.c_str(), onOwnerChanged, nullptr, this);
    if (r < 0)
        return r;
    slots.push_back(changes);
    sd_bus_slot* question = nullptr;
    r = sd_bus_call_method_async(bus, &question, kBusName, kBusPath, kBusName, "GetNameOwner",
                                 onOwnerFound, this, "s", service_.c_str());
    if (r < 0)
        return r;
    slots.push_back(question);
    return 0;
}

bool ServiceOwner::sent(sd_bus_message* message) const {
    const char* sender = sd_bus_message_get_sender(message);
    return !owner_.empty() && sender && owner_ == sender;
}

int ServiceOwner::onOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    // Anyone may send this signal straight to us as well: only the bus's own counts.
    const char* sender = sd_bus_message_get_sender(signal);
    if (!sender || std::string_view(sender) != kBusName)
        return 0;
    auto* self = static_cast<ServiceOwner*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) >= 0 &&
        self->service_ == name)
        self->owner_ = newOwner;
    return 0;
}

int ServiceOwner::onOwnerFound(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    // The answer is as new as any change of owner that came before it (the bus sends to us in
    // order, and the subscription to changes went first), so it wins over them.
    auto* self = static_cast<ServiceOwner*>(userdata);
    const char* owner = nullptr;
    if (sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.NameHasNoOwner"))
        self->owner_.clear();
    else if (!sd_bus_message_is_method_error(reply, nullptr) &&
             sd_bus_message_read(reply, "s", &owner) >= 0)
        self->owner_ = owner;
    return 0;
}

}  // namespace velantrix
