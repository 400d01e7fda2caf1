/*
 * Helpers for a test's own sd-bus client connection. openBus starts one on an address, owned by a
 * handle that flushes and closes it. connectionsOf finds a process's unique names by asking the
 * bus daemon. signalEach sends one addressed signal per name. lidObject and appendLidChanged build
 * the lid's PropertiesChanged.
 */
#include "platform/testing/TestBus.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velantrix::testing {

void TestBusCloser::operator()(sd_bus* bus) const {
    sd_bus_flush_close_unref(bus);
}

TestBusHandle openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    // The bus is owned straight away, so it is released on every failing step below, including the
    // throw.
    TestBusHandle owned(bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0)
        throw std::runtime_error("cannot connect to the bus at " + address + ": " +
                                 std::strerror(-r));
    return owned;
}

int connectionsOf(sd_bus* bus, std::uint32_t pid, std::vector<std::string>& names) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", nullptr, &reply, "");
    std::vector<std::string> unique;
    if (r >= 0) {
        char** all = nullptr;
        r = sd_bus_message_read_strv(reply, &all);
        // Only unique names (starting with ':') are kept; each is then asked for its pid below, so
        // well-known names add nothing.
        for (char** n = all; r >= 0 && n && *n; ++n)
            if (**n == ':')
                unique.push_back(*n);
        // Strings from sd_bus_message_read_strv belong to the caller, so each is freed, then the
        // array.
        for (char** n = all; n && *n; ++n)
            free(*n);
        free(all);
    }
    sd_bus_message_unref(reply);
    for (const auto& name : unique) {
        sd_bus_message* owner = nullptr;
        std::uint32_t ownerPid = 0;
        // A name whose pid query fails is skipped; failures here leave the returned r unchanged.
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr,
                               &owner, "s", name.c_str()) >= 0 &&
            sd_bus_message_read(owner, "u", &ownerPid) >= 0 && ownerPid == pid)
            names.push_back(name);
        sd_bus_message_unref(owner);
    }
    return r;
}

int signalEach(sd_bus* bus, const std::vector<std::string>& names, const char* path,
               const char* interface, const char* member,
               const std::function<int(sd_bus_message*)>& append) {
    int r = 0;
    for (const auto& name : names) {
        sd_bus_message* signal = nullptr;
        // After a failure, later names get no signal, but each pass still unrefs its possibly null
        // message, and that failure is returned.
        if (r >= 0)
            r = sd_bus_message_new_signal(bus, &signal, path, interface, member);
        if (r >= 0)
            r = sd_bus_message_set_destination(signal, name.c_str());
        if (r >= 0)
            r = append(signal);
        if (r >= 0)
            r = sd_bus_send(bus, signal, nullptr);
        sd_bus_message_unref(signal);
    }
    return r;
}

const char* lidObject(bool logind) {
    return logind ? "/org/freedesktop/login1" : "/org/freedesktop/UPower";
}

int appendLidChanged(sd_bus_message* signal, bool logind, bool closed) {
    // The body is the interface name, then a one-entry dictionary mapping the lid property to a
    // boolean variant, then an empty list of invalidated properties.
    return sd_bus_message_append(
        signal, "sa{sv}as", logind ? "org.freedesktop.login1.Manager" : "org.freedesktop.UPower", 1,
        logind ? "LidClosed" : "LidIsClosed", "b", static_cast<int>(closed), 0);
}

}  // namespace velantrix::testing
