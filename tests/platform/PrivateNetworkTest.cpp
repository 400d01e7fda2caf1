// The tests' private network: a namespace of the thread's own, with a TCP connection table of its
// own, so that sockets held elsewhere on the machine neither show in its listings nor lengthen
// them; and the thread back where it was afterwards.
#include "platform/testing/PrivateNetwork.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

// The size of the thread's namespace's TCP connection table; negative where the namespace shares
// the machine's (the kernel shows the machine's size made negative there).
std::optional<long> connectionTableSize() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_ehash_entries");
    long value = 0;
    if (!(in >> value))
        return std::nullopt;
    return value;
}

fs::path threadsNetwork() {
    return fs::read_symlink("/proc/thread-self/ns/net");
}

TEST(PrivateNetwork, HasAConnectionTableOfItsOwnAsLargeAsTheMachines) {
    const std::optional<long> machine = connectionTableSize();
    if (!machine)
        GTEST_SKIP() << "this kernel keeps one TCP connection table for every namespace";
    const fs::path outside = threadsNetwork();
    {
        const PrivateNetwork network;
        if (!network.entered())
            GTEST_SKIP() << "no network namespace can be made here";
        EXPECT_NE(threadsNetwork(), outside);
        EXPECT_EQ(connectionTableSize(), std::labs(*machine));
    }
    EXPECT_EQ(threadsNetwork(), outside);
    EXPECT_EQ(connectionTableSize(), machine);
}

}  // namespace
}  // namespace velantrix::testing
