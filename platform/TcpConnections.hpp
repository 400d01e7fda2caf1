#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velantrix {

// One TCP connection as the system keeps it.
struct TcpConnection {
    // The inode number of its socket, as a process's descriptors name it ("socket:[inode]").
    std::uint64_t inode = 0;
    bool established = false;
    // Milliseconds since data last went out on it, and since data last came in (a connection
    // that has carried none counts from when it was set up).
    std::uint32_t msSinceDataSent = 0;
    std::uint32_t msSinceDataReceived = 0;
    // Whether any data went out on it, and whether any came in (true when the system does not
    // say).
    bool dataSent = true;
    bool dataReceived = true;
    // The inode of the socket at its other end when that end is listed too (a connection within
    // this machine between two sockets of the user), else 0.
    std::uint64_t peerInode = 0;
    friend bool operator==(const TcpConnection&, const TcpConnection&) = default;
};

// The TCP connections (IPv4 and IPv6) of the calling user's sockets.
class TcpConnectionTable {
  public:
    // More are not listed: far beyond what one user's programs keep open.
    static constexpr std::size_t maxConnections = 65536;

    virtual ~TcpConnectionTable() = default;
    // Every connection that is not a listener, in one pass that never waits, at most
    // maxConnections; absent when they cannot be listed.
    virtual std::optional<std::vector<TcpConnection>> connections() const = 0;
};

}  // namespace velantrix
