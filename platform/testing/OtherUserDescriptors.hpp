#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/testing/OtherUser.hpp"

namespace velantrix::testing {

// Descriptors held by processes of another user (this process must be root): copies of one
// descriptor on /dev/null, spread over as many processes of that user as their descriptor limit
// needs, kept until this is destroyed. Each process holds five descriptors beyond its share (its
// standard streams and the pipes that steer it).
class OtherUserDescriptors {
  public:
    OtherUserDescriptors(uid_t uid, std::size_t descriptors);

  private:
    std::vector<std::size_t> counts_;
    std::vector<std::unique_ptr<ForkedWorker>> processes_;
};

}  // namespace velantrix::testing
