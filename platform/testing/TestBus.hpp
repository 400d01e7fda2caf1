#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

// The tests' own dealings with a system bus, shared by the fixtures and the fake logind: their
// connections, and signals sent straight to the connections of one process.
namespace velantrix::testing {

struct TestBusCloser {
    void operator()(sd_bus* bus) const;
};
using TestBusHandle = std::unique_ptr<sd_bus, TestBusCloser>;

// A connection of the test's own to the bus at the address. Throws when it cannot be made.
TestBusHandle openBus(const std::string& address);

// Adds to names the unique names of the connections to the bus that belong to the process pid,
// as the bus tells (every name it lists, and the process of each). Returns a negative errno
// when the bus did not list its names.
int connectionsOf(sd_bus* bus, std::uint32_t pid, std::vector<std::string>& names);

// Sends the signal, its body filled in by append, to each of the connections named and to no one
// else. Returns a negative errno when one could not be sent.
int signalEach(sd_bus* bus, const std::vector<std::string>& names, const char* path,
               const char* interface, const char* member,
               const std::function<int(sd_bus_message*)>& append);

// The lid's PropertiesChanged as logind (or else UPower) sends it: the object it comes from, and
// the body saying that the lid is closed or open.
const char* lidObject(bool logind);
int appendLidChanged(sd_bus_message* signal, bool logind, bool closed);

}  // namespace velantrix::testing
