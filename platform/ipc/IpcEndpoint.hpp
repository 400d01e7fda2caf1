#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/IpcConnection.hpp"

namespace velantrix {

// Where a named service listens and who may reach its socket.
struct IpcEndpoint {
    std::string path;
    unsigned mode = 0600;
    // The group that owns the socket; empty: the process's own.
    std::string group = {};
    // The user the service's server runs as, which its clients require of whoever listens on
    // the path; absent: any user.
    std::optional<std::uint32_t> serverUid = {};
};

// The group whose members may reach the helper's socket, when it exists.
inline constexpr std::string_view kHelperSocketGroup = "velantrix";

// The environment variables that move a service's socket, for tests and unprivileged runs.
inline constexpr std::string_view kHelperSocketEnvironment = "VELANTRIX_HELPER_SOCKET";
inline constexpr std::string_view kDaemonSocketEnvironment = "VELANTRIX_DAEMON_SOCKET";
// Where the helper's socket is moved, the user the helper runs as there (a decimal uid; root
// when unset): a test or a run by hand may start the helper as someone else.
inline constexpr std::string_view kHelperUidEnvironment = "VELANTRIX_HELPER_UID";

// The socket of a service name: the helper's "morvane.velantrix.helper" at
// /run/morvane.velantrix.helper.sock, mode 0660 and group "velantrix" when that group exists (the
// kernel then keeps everyone else out), else mode 0666 (the caller check alone decides who is
// served; also wherever the environment moves the socket, for tests and runs by hand), served by
// root (by the user VELANTRIX_HELPER_UID names, only where the environment moves the socket); the
// daemon's "morvane.velantrix.daemon" at $XDG_RUNTIME_DIR/morvane.velantrix.daemon.sock, or in the
// support folder without a runtime folder that is the user's own (mode 0600). Any other name:
// "<support folder>/<name>.sock", 0600. The service's environment variable, when set and not empty,
// replaces the path.
IpcEndpoint ipcEndpoint(std::string_view serviceName);

// What a service lets one peer, and all of them together, hold of it.
struct IpcLimits {
    std::uint32_t maxFrameBytes;
    std::uint32_t maxInboundFrameBytes;
    std::size_t maxQueuedBytes;
    std::size_t maxQueuedBytesTotal;
    std::size_t maxCallsInFlight;
    std::size_t maxConnections;
    std::size_t maxConnectionsPerUid;
    std::size_t maxConnectionsPerPid;
};

// The helper's messages are all well under 200 bytes, and a peer has at most 16 calls waiting for
// replies: it gets no room beyond a few hundred of them.
inline constexpr IpcLimits kHelperIpcLimits{
    .maxFrameBytes = 64 * 1024,
    .maxInboundFrameBytes = 0,
    .maxQueuedBytes = 64 * 1024,
    .maxQueuedBytesTotal = 0,
    .maxCallsInFlight = 16,
    .maxConnections = 64,
    .maxConnectionsPerUid = 8,
    .maxConnectionsPerPid = 8,
};
// The daemon's app service pushes whole status documents (about 2.3 MiB at the largest, 128
// assertions with every text at its bound), while an app's requests are as small as a command
// socket's. Every peer is the user's own, so one process gets at most two of the user's eight
// places, and what waits for slow readers is bounded for all of them together.
inline constexpr IpcLimits kDaemonIpcLimits{
    .maxFrameBytes = CLIFraming::maxBodyLength,
    .maxInboundFrameBytes = CLIFraming::maxRequestBodyLength,
    .maxQueuedBytes = 4u << 20,
    .maxQueuedBytesTotal = 16u << 20,
    .maxCallsInFlight = 16,
    .maxConnections = 64,
    .maxConnectionsPerUid = 8,
    .maxConnectionsPerPid = 2,
};

// The IPC options of a service name: its limits and its log subsystem (the service name). Any
// other name gets the defaults of IpcOptions.
IpcOptions ipcOptions(std::string_view serviceName);

}  // namespace velantrix
