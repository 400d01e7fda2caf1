#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/testing/TestBus.hpp"

namespace velantrix::testing {

// A connection of the test's own to a system bus that sends signals straight to the bus
// connections of a process, past every match rule, as anyone on a system bus may: a stand-in for
// a service once it took the service's name, or anyone else who pretends to be that service.
class BusStandIn {
  public:
    explicit BusStandIn(const std::string& address);

    const std::string& uniqueName() const { return uniqueName_; }
    // Takes the name from its owner (who must allow that), and lets the next one take it from
    // this connection. Throws when the name did not become this connection's.
    void takeName(const std::string& name);

    // Sends the signal, its body filled in by append, to every bus connection of the process
    // but this one (`times` over), and returns to how many once the bus passed each on.
    std::uint32_t signal(std::int32_t pid, const char* path, const char* interface,
                         const char* member, const std::function<int(sd_bus_message*)>& append,
                         int times = 1);
    // logind's PrepareForSleep(start).
    std::uint32_t prepareForSleep(std::int32_t pid, bool start, int times = 1);
    // The lid's PropertiesChanged of "logind" or of "UPower".
    std::uint32_t lidChanged(std::int32_t pid, const std::string& service, bool closed);
    // The bus's NameOwnerChanged(name, oldOwner, newOwner).
    std::uint32_t nameOwnerChanged(std::int32_t pid, const std::string& name,
                                   const std::string& oldOwner, const std::string& newOwner);

  private:
    TestBusHandle bus_;
    std::string uniqueName_;
};

}  // namespace velantrix::testing
