#include "platform/testing/OtherUserDescriptors.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace velantrix::testing {
namespace {

// Room left in each process for what it holds besides (its standard streams, the pipes).
constexpr std::size_t kSpare = 64;

bool holdDescriptors(const void* context, std::size_t descriptorLimit, std::uint16_t&) {
    const std::size_t wanted = *static_cast<const std::size_t*>(context);
    // As a program the user started would be (the change of user made this one undumpable): its
    // entry in /proc is the user's, not root's.
    if (wanted + kSpare > descriptorLimit || ::prctl(PR_SET_DUMPABLE, 1) != 0)
        return false;
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0)
        return false;
    for (std::size_t held = 1; held < wanted; ++held)
        if (::dup(null) < 0)
            return false;
    return true;
}

}  // namespace

OtherUserDescriptors::OtherUserDescriptors(uid_t uid, std::size_t descriptors) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max <= kSpare)
        throw std::runtime_error("cannot read the descriptor limit");
    const std::size_t each = std::min<std::size_t>(limit.rlim_max - kSpare, 200000);
    for (std::size_t left = descriptors; left > 0; left -= counts_.back())
        counts_.push_back(std::min(each, left));
    // Each count stays where it is while its process starts, the only time its work reads it.
    for (const std::size_t& count : counts_)
        processes_.push_back(
            std::make_unique<ForkedWorker>(true, holdDescriptors, &count, nullptr, "", uid));
}

}  // namespace velantrix::testing
