#pragma once

#include "platform/TcpConnections.hpp"

namespace velantrix {

// The TCP sockets from the kernel's socket diagnostics (sock_diag over netlink, inet_diag with
// tcp_info), IPv4 then IPv6: what `ss -tia` shows. The kernel answers from its own tables as it
// is read, so listing never waits for another program. It goes over every socket of the machine
// (of every user), keeps only the asked ones, and stops once it has taken maxSeconds.
class SockDiagConnectionTable final : public TcpConnectionTable {
  public:
    // Long enough for several hundred thousand sockets of other users (some 1.5 µs each).
    static constexpr double defaultMaxSeconds = 0.5;

    explicit SockDiagConnectionTable(double maxSeconds = defaultMaxSeconds);

    Listing connections(const std::unordered_set<std::uint64_t>& inodes) const override;

  private:
    double maxSeconds_;
};

}  // namespace velantrix
