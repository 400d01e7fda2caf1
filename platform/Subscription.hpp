#pragma once

namespace velantrix {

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
