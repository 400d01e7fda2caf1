#pragma once

#include <sys/types.h>

#include "platform/TcpConnections.hpp"

namespace velantrix {

// The TCP connections of one user's sockets from the kernel's socket diagnostics (sock_diag over
// netlink, inet_diag with tcp_info), IPv4 then IPv6: what `ss -ti` shows. The kernel answers from
// its own tables as it is read, so listing never waits for another program.
class SockDiagConnectionTable final : public TcpConnectionTable {
  public:
    // The calling process's user.
    SockDiagConnectionTable();
    explicit SockDiagConnectionTable(uid_t uid);

    std::optional<std::vector<TcpConnection>> connections() const override;

  private:
    uid_t uid_;
};

}  // namespace velantrix
