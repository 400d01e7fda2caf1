#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/GroupDatabase.hpp"

namespace velantrix::testing {

// The user and group databases as the test sets them: each (uid, group) answers what was set
// for it, anything else unknown. Keeps every question asked, in order.
class FakeGroupDatabase final : public GroupDatabase {
  public:
    void set(std::uint32_t uid, const std::string& group, GroupListing listing) {
        listings_[{uid, group}] = std::move(listing);
    }

    GroupListing listing(std::uint32_t uid, const std::string& group) const override {
        asked_.emplace_back(uid, group);
        const auto it = listings_.find({uid, group});
        return it == listings_.end() ? GroupListing{} : it->second;
    }

    const std::vector<std::pair<std::uint32_t, std::string>>& asked() const { return asked_; }

  private:
    std::map<std::pair<std::uint32_t, std::string>, GroupListing> listings_;
    mutable std::vector<std::pair<std::uint32_t, std::string>> asked_;
};

}  // namespace velantrix::testing
