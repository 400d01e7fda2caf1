#pragma once

#include <string>
#include <string_view>

namespace velantrix {

// Where a named service listens and who may reach its socket.
struct IpcEndpoint {
    std::string path;
    unsigned mode = 0600;
};

// The environment variables that move a service's socket, for tests and unprivileged runs.
inline constexpr std::string_view kHelperSocketEnvironment = "VELANTRIX_HELPER_SOCKET";
inline constexpr std::string_view kDaemonSocketEnvironment = "VELANTRIX_DAEMON_SOCKET";

// The socket of a service name: the helper's "morvane.velantrix.helper" at
// /run/morvane.velantrix.helper.sock (mode 0666, the caller check decides who is served); the
// daemon's "morvane.velantrix.daemon" at $XDG_RUNTIME_DIR/morvane.velantrix.daemon.sock, or in the
// support folder without a runtime folder (mode 0600). Any other name: "<support
// folder>/<name>.sock", 0600. The service's environment variable, when set and not empty, replaces
// the path.
IpcEndpoint ipcEndpoint(std::string_view serviceName);

}  // namespace velantrix
