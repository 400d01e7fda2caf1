#pragma once

#include <functional>
#include <string>

namespace velantrix {

// Told, once and on the watch's own thread, that a watched source went away (a device unplugged,
// the bus connection lost), with why; nothing more is delivered after it.
using SourceLost = std::function<void(const std::string& why)>;

// Told, on the watch's own thread, each time its notices start to arrive (true) or stop (false,
// with why). A watch whose source comes back says so again: it may go back and forth.
using Availability = std::function<void(bool available, const std::string& why)>;

// A running watch on some source of events (a device, a socket, the system bus). The watch stops
// when the subscription is destroyed; after the destructor returns no event is delivered.
class Subscription {
  public:
    virtual ~Subscription() = default;
    Subscription() = default;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
};

}  // namespace velantrix
