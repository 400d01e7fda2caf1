// The group database through the name service, on what every Linux system holds: root's account
// and its primary group. Members and non-members of a group of the tests' own are looked up by the
// daemon in the road tests, in a mount namespace whose /etc/group and /etc/passwd say so.
#include "platform/linux/NameServiceGroupDatabase.hpp"

#include <gtest/gtest.h>

#include "platform/testing/OtherUser.hpp"

namespace velantrix {
namespace {

TEST(NameServiceGroupDatabase, SaysWhetherALoginPutsTheUserInTheGroup) {
    const NameServiceGroupDatabase database;
    // The primary group counts, as a login gives it.
    EXPECT_EQ(database.listing(0, "root"), (GroupListing{GroupListing::Answer::listed, "root"}));
    // No such group lists anyone.
    EXPECT_EQ(database.listing(0, "velantrix-test-no-such-group"),
              (GroupListing{GroupListing::Answer::notListed, "root"}));
    // No account has the uid: nothing to go by.
    EXPECT_EQ(database.listing(testing::ForkedWorker::otherUid, "root"), GroupListing{});
}

}  // namespace
}  // namespace velantrix
