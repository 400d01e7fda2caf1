#pragma once

#include <chrono>
#include <functional>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace velantrix {

// How an asynchronous call ended: with its reply (error 0), or without one (reply null; error an
// errno value and text saying why: an error reply, the time-out, the connection's end).
struct CallOutcome {
    sd_bus_message* reply = nullptr;
    int error = 0;
    std::string text;
    // The connection that answered (also with an error or the time-out), on which further calls
    // may go; null when nothing answered: the connection ended or the call was not sent.
    sd_bus* bus = nullptr;
};
using CallAnswer = std::function<void(const CallOutcome& outcome)>;

// Sends the method call on the bus and hands done its outcome exactly once, on the bus's own
// thread (SystemBusConnection): when the answer comes, when the time-out passes, when the
// connection ends first, or at once when the call cannot be sent. The reply is valid only
// during done.
void callAsync(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds timeout,
               CallAnswer done);

// The same for a method of the given object, with the arguments appended by `append` (given the
// new message; returns a negative errno to fail). autoStart false asks the bus not to start a
// service that is not running.
void callMethodAsync(sd_bus* bus, const char* service, const char* path, const char* interface,
                     const char* member, const std::function<int(sd_bus_message*)>& append,
                     std::chrono::milliseconds timeout, CallAnswer done, bool autoStart = true);

// Asks for one property (org.freedesktop.DBus.Properties.Get); the reply holds a variant.
void getPropertyAsync(sd_bus* bus, const char* service, const char* path, const char* interface,
                      const char* property, std::chrono::milliseconds timeout, CallAnswer done,
                      bool autoStart = true);

}  // namespace velantrix
