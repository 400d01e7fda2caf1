#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/model/XPCInterfaces.hpp"

namespace velantrix {

// One connection to the privileged helper's service, as the helper client uses it.
class HelperConnection {
  public:
    virtual ~HelperConnection() = default;
    // The helper's protocol over this connection. A call that the connection fails, or whose
    // reply cannot be read, goes to onError instead of its reply block: exactly one of the two
    // runs, never from inside the call.
    virtual std::shared_ptr<HelperXPCProtocol> proxy(XPCErrorHandler onError) = 0;
    // Closes the connection for good: pending calls fail, the invalidation is reported once and
    // nothing is reported after it. Idempotent.
    virtual void invalidate() = 0;
};

// Opens connections to the helper's service: the real one over the IPC layer, a scripted one in
// tests.
class HelperConnector {
  public:
    // What a connection reports about itself. Either may run on any thread.
    struct Events {
        // The connection is unusable: refused, unreachable or invalidated. At most once, with
        // what went wrong in words for the log (empty when nothing more is known).
        std::function<void(std::string cause)> invalidated;
        // The helper closed a connection it had admitted; pending calls have failed.
        std::function<void()> interrupted;
    };

    virtual ~HelperConnector() = default;
    // A new connection, already started; calls made on it wait until it is established.
    virtual std::shared_ptr<HelperConnection> connect(Events events) = 0;
    // Where the helper is reached (its socket's path), for what the client logs.
    virtual const std::string& socketPath() const = 0;
};

}  // namespace velantrix
