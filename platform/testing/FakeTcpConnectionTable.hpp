#pragma once

#include <optional>
#include <vector>

#include "platform/TcpConnections.hpp"

namespace velantrix::testing {

// TCP connections the test sets by hand; counts how often they were listed.
class FakeTcpConnectionTable final : public TcpConnectionTable {
  public:
    // Absent: the connections cannot be listed.
    std::optional<std::vector<TcpConnection>> listed = std::vector<TcpConnection>{};
    mutable int listings = 0;

    std::optional<std::vector<TcpConnection>> connections() const override {
        ++listings;
        return listed;
    }
};

}  // namespace velantrix::testing
