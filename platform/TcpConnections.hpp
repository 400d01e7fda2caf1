#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace velantrix {

// One TCP socket as the system keeps it: a connection, or a listener.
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
    // this machine between two of the sockets asked about), else 0.
    std::uint64_t peerInode = 0;
    // The inode of a listed listener whose address and port are this connection's own end (a
    // connection that listener took in), else 0.
    std::uint64_t listenerInode = 0;
    // A listener, not a connection: it carries no data.
    bool listening = false;
    friend bool operator==(const TcpConnection&, const TcpConnection&) = default;
};

// The TCP sockets (IPv4 and IPv6) among given ones, looked for among the sockets that processes
// of given control groups made (every socket of the machine when no group is given).
class TcpConnectionTable {
  public:
    struct Listing {
        // The asked sockets that are TCP sockets, connections and listeners.
        std::vector<TcpConnection> sockets;
        // Every socket looked among was looked at, so an asked socket that is not listed is no
        // TCP connection or listener (or was made in another group). False when the listing was
        // cut short or failed: an asked socket that is not listed may then be a connection that
        // was not seen.
        bool complete = true;
        // How many sockets the system handed over to be looked at: only those of the groups
        // asked about, where it could keep the others to itself.
        std::size_t looked = 0;
        friend bool operator==(const Listing&, const Listing&) = default;
    };

    virtual ~TcpConnectionTable() = default;
    // The TCP sockets among the given inodes, in one pass that never waits and is bounded in
    // time, whatever other users hold: it keeps only the asked sockets. With groups, only the
    // sockets made in those groups are looked at, where the system can tell them apart (else
    // every socket). Any thread.
    virtual Listing connections(const std::unordered_set<std::uint64_t>& inodes,
                                const std::vector<std::uint64_t>& groups) const = 0;
};

}  // namespace velantrix
