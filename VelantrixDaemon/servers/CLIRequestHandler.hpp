#pragma once

#include <functional>

#include "VelantrixDaemon/daemon/DaemonOperations.hpp"
#include "platform/Clock.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIResponse.hpp"

namespace velantrix {

// Turns one command-socket request into calls of the coordinator and their outcome into the
// response. Runs on the main loop, like the coordinator; the response arrives through `done`
// exactly once, when the coordinator has finished (at once for ping and for a refused request).
class CLIRequestHandler {
  public:
    using Done = std::function<void(CLIResponse)>;

    CLIRequestHandler(DaemonOperations& daemon, const Clock& clock)
        : daemon_(daemon), clock_(clock) {}

    void handle(const CLIRequest& request, Done done);

  private:
    void acquire(const CLIRequest& request, Done done);
    void release(const CLIRequest& request, Done done);
    void status(Done done);
    void hold(const CLIRequest& request, Done done);
    void releaseAll(Done done);

    DaemonOperations& daemon_;
    const Clock& clock_;
};

}  // namespace velantrix
