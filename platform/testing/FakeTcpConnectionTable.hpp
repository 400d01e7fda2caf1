#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/TcpConnections.hpp"

namespace velantrix::testing {

// TCP sockets the test sets by hand, of which a listing gives the asked ones; counts the
// listings and keeps the sockets and groups last asked about. One thread at a time.
class FakeTcpConnectionTable final : public TcpConnectionTable {
  public:
    // Absent: the listing fails. With complete false, it is cut short after what is listed.
    std::optional<std::vector<TcpConnection>> listed = std::vector<TcpConnection>{};
    bool complete = true;
    mutable int listings = 0;
    mutable std::unordered_set<std::uint64_t> asked;
    mutable std::vector<std::uint64_t> groupsAsked;

    Listing connections(const std::unordered_set<std::uint64_t>& inodes,
                        const std::vector<std::uint64_t>& groups) const override {
        ++listings;
        asked = inodes;
        groupsAsked = groups;
        if (!listed)
            return {{}, false};
        Listing listing{{}, complete, listed->size()};
        for (const TcpConnection& connection : *listed)
            if (inodes.contains(connection.inode))
                listing.sockets.push_back(connection);
        return listing;
    }
};

}  // namespace velantrix::testing
