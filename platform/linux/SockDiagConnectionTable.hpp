#pragma once

#include "platform/TcpConnections.hpp"

namespace velantrix {

// The TCP sockets from the kernel's socket diagnostics (sock_diag over netlink, inet_diag with
// tcp_info), IPv4 then IPv6: what `ss -tia` shows. The kernel answers from its own tables as it
// is read, so listing never waits for another program. Given groups, the kernel hands over only
// the sockets made in them (a filter on each socket's control group, which systemd gives every
// user a slice of its own of), so that other users' sockets stay in the kernel; without groups,
// or on a kernel that refuses the filter, it goes over every socket of the machine (of every
// user). It keeps only the asked ones, and stops once it has taken maxSeconds.
class SockDiagConnectionTable final : public TcpConnectionTable {
  public:
    // Long enough for several hundred thousand sockets of other users handed over (some 1.5 µs
    // each); the kernel goes over the sockets it keeps to itself far faster.
    static constexpr double defaultMaxSeconds = 0.5;
    // Groups a filter names at most: past that, every socket is listed.
    static constexpr std::size_t maxGroups = 256;

    explicit SockDiagConnectionTable(double maxSeconds = defaultMaxSeconds);

    Listing connections(const std::unordered_set<std::uint64_t>& inodes,
                        const std::vector<std::uint64_t>& groups) const override;

  private:
    double maxSeconds_;
};

}  // namespace velantrix
