#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <utility>
#include <vector>

namespace velantrix {

// Which connection owns a system service's well-known name, followed as it changes (the service
// restarts under a new unique name), so that a signal is believed only from the service itself.
// A match rule that names the service as sender keeps others' broadcasts away, but not a signal
// someone sends straight to our connection: sd-bus cannot compare a well-known name with the
// unique name a message comes from, and lets it through. Bus thread only.
class ServiceOwner {
  public:
    explicit ServiceOwner(std::string service) : service_(std::move(service)) {}

    // On a connection just made: forgets the owner, subscribes to the name's changes of owner
    // and asks the bus who owns it now (both without waiting; the slots, added to `slots`, go
    // with the connection). Call it before adding the service's own matches: the bus then
    // answers before anything reaches us through them. Returns a negative errno when the
    // subscription or the question could not be sent. A bus that refuses the subscription ends
    // the connection (sd-bus's way with a match that has no handler for its answer); it is then
    // made again.
    int follow(sd_bus* bus, std::vector<sd_bus_slot*>& slots);

    // Whether the message comes from the name's current owner; never while none is known.
    bool sent(sd_bus_message* message) const;

  private:
    static int onOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error* error);
    static int onOwnerFound(sd_bus_message* reply, void* userdata, sd_bus_error* error);

    std::string service_;
    std::string owner_;  // unique name; empty while there is none or it is not known yet
};

}  // namespace velantrix
