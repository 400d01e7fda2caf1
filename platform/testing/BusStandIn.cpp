/*
 * Lets a test's own bus connection act as a service, or as someone pretending to be one. The
 * constructor opens the bus at the address and records the connection's unique name. takeName
 * claims a well-known name. Each of the three signal helpers builds one kind of signal body and
 * passes it to signal(). signal() gets the names of the target process's connections through
 * connectionsOf and drops this connection's own name. It sends the signal to each remaining name
 * for the rounds asked, makes a Ping call to the bus, and returns how many names it sent to.
 */
#include "platform/testing/BusStandIn.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace velantrix::testing {
namespace {

// sd-bus reports failure as a negative errno value, so it is negated for strerror. Zero and
// positive results are not errors here.
void check(int r, const std::string& what) {
    if (r < 0)
        throw std::runtime_error("bus stand-in: " + what + ": " + std::strerror(-r));
}

}  // namespace

BusStandIn::BusStandIn(const std::string& address) : bus_(openBus(address)) {
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus_.get(), &unique), "no unique name");
    uniqueName_ = unique;
}

void BusStandIn::takeName(const std::string& name) {
    const int r = sd_bus_request_name(bus_.get(), name.c_str(),
                                      SD_BUS_NAME_ALLOW_REPLACEMENT | SD_BUS_NAME_REPLACE_EXISTING);
    check(r, "cannot take " + name);
    // A zero result means the request was only queued, not granted. A positive result means this
    // connection now owns the name.
    if (r == 0)
        throw std::runtime_error("bus stand-in: " + name + " is not ours, only queued for");
}

std::uint32_t BusStandIn::signal(std::int32_t pid, const char* path, const char* interface,
                                 const char* member,
                                 const std::function<int(sd_bus_message*)>& append, int times) {
    std::vector<std::string> names;
    check(connectionsOf(bus_.get(), static_cast<std::uint32_t>(pid), names), "no names");
    std::erase(names, uniqueName_);
    // Each round sends once to every remaining name. With times 3 and 2 names, 6 signals go out.
    for (int i = 0; i < times; ++i)
        check(signalEach(bus_.get(), names, path, interface, member, append), "cannot send");
    // The bus handles a connection's messages in order: once it answered, it passed each on.
    check(sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, ""),
          "no answer from the bus");
    // The count is of target connections, not of messages, so it does not grow with times.
    return static_cast<std::uint32_t>(names.size());
}

std::uint32_t BusStandIn::prepareForSleep(std::int32_t pid, bool start, int times) {
    return signal(
        pid, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        [start](sd_bus_message* signal) {
            return sd_bus_message_append(signal, "b", static_cast<int>(start));
        },
        times);
}

std::uint32_t BusStandIn::lidChanged(std::int32_t pid, const std::string& service, bool closed) {
    // Any service text other than "logind" is passed on as false, the UPower case.
    const bool logind = service == "logind";
    return signal(pid, lidObject(logind), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                  [logind, closed](sd_bus_message* signal) {
                      return appendLidChanged(signal, logind, closed);
                  });
}

std::uint32_t BusStandIn::nameOwnerChanged(std::int32_t pid, const std::string& name,
                                           const std::string& oldOwner,
                                           const std::string& newOwner) {
    return signal(pid, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                  [&](sd_bus_message* signal) {
                      return sd_bus_message_append(signal, "sss", name.c_str(), oldOwner.c_str(),
                                                   newOwner.c_str());
                  });
}

}  // namespace velantrix::testing
