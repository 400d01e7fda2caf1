#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/TcpConnections.hpp"

namespace velantrix::testing {

// TCP sockets the test sets by hand, of which a listing gives the asked ones; counts the
// listings and keeps the sockets last asked about.
class FakeTcpConnectionTable final : public TcpConnectionTable {
  public:
    // Absent: the listing fails. With complete false, it is cut short after what is listed.
    std::optional<std::vector<TcpConnection>> listed = std::vector<TcpConnection>{};
    bool complete = true;
    mutable int listings = 0;
    mutable std::unordered_set<std::uint64_t> asked;

    Listing connections(const std::unordered_set<std::uint64_t>& inodes) const override {
        ++listings;
        asked = inodes;
        if (!listed)
            return {{}, false};
        Listing listing{{}, complete};
        for (const TcpConnection& connection : *listed)
            if (inodes.contains(connection.inode))
                listing.sockets.push_back(connection);
        return listing;
    }
};

}  // namespace velantrix::testing
