#pragma once

#include "platform/GroupDatabase.hpp"

namespace velantrix {

// The databases through the C library's name service (passwd and group, as nsswitch.conf
// configures them): the uid's account, then the groups a login of that account gets
// (getgrouplist: its primary group and every group that lists it).
class NameServiceGroupDatabase final : public GroupDatabase {
  public:
    GroupListing listing(std::uint32_t uid, const std::string& group) const override;
};

}  // namespace velantrix
