#include "platform/linux/SockDiagConnectionTable.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/testing/OtherUser.hpp"
#include "platform/testing/PrivateNetwork.hpp"
#include "shared/policy/ConnectionActivity.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix {
namespace {

using testing::eventually;

// A listener on loopback and one connection to it: the client's end and the server's.
struct LoopbackConnection {
    int listener = -1;
    int client = -1;
    int server = -1;

    ~LoopbackConnection() {
        for (const int fd : {listener, client, server})
            if (fd >= 0)
                ::close(fd);
    }

    // False when the family has no loopback here (IPv6 switched off). With mapped, the listener
    // is an IPv6 socket on 127.0.0.1 (as ::ffff:127.0.0.1) and the client an IPv4 socket, as
    // when a dual-stack server takes an IPv4 client. With anyAddress, the listener listens on
    // every address of the family (0.0.0.0 or ::), the client connecting to loopback.
    bool open(int family, bool mapped = false, bool anyAddress = false) {
        listener = ::socket(mapped ? AF_INET6 : family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (mapped) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            if (::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr) != 1)
                return false;
            length = sizeof in6;
        } else if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
            length = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = anyAddress ? in6addr_any : in6addr_loopback;
            length = sizeof in6;
        }
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if (listener < 0 || ::bind(listener, raw, length) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, raw, &length) != 0)
            return false;
        if (anyAddress && family == AF_INET)
            reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else if (anyAddress)
            reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_loopback;
        if (mapped) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in.sin_port = reinterpret_cast<sockaddr_in6&>(address).sin6_port;
            reinterpret_cast<sockaddr_in&>(address) = in;
            length = sizeof in;
        }
        client = ::socket(mapped ? AF_INET : family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, raw, length) != 0)
            return false;
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return server >= 0;
    }
};

std::uint64_t inodeOf(int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

void send(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string receive(int fd) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The kernel stamps data with its clock tick (up to 10 ms): a pause of a few ticks orders two
// sends.
void letTheKernelClockTick() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The socket with this inode in a listing of it and of the others asked about.
std::optional<TcpConnection> find(const SockDiagConnectionTable& table, std::uint64_t inode,
                                  std::unordered_set<std::uint64_t> alsoAsked = {}) {
    alsoAsked.insert(inode);
    const auto listing = table.connections(alsoAsked, {});
    EXPECT_TRUE(listing.complete);
    for (const auto& connection : listing.sockets)
        if (connection.inode == inode)
            return connection;
    return std::nullopt;
}

// Each test in a network namespace of its own where one can be made, so that what the rest of the
// machine holds (hundreds of thousands of sockets of a test or benchmark running beside) neither
// slows nor cuts short its listings.
class SockDiagConnections : public ::testing::TestWithParam<int> {
  protected:
    testing::PrivateNetwork network;
};
INSTANTIATE_TEST_SUITE_P(IPv4AndIPv6, SockDiagConnections, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "v4" : "v6"; });

TEST_P(SockDiagConnections, AClientIsWaitingFromItsRequestUntilTheAnswerComes) {
    LoopbackConnection connection;
    if (!connection.open(GetParam()))
        GTEST_SKIP() << "no loopback for this address family";
    const SockDiagConnectionTable table;
    const std::uint64_t client = inodeOf(connection.client);

    auto listed = find(table, client);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->established);
    EXPECT_FALSE(ConnectionActivity::isWaitingForAnswer(*listed)) << "nothing sent yet";
    EXPECT_TRUE(find(table, inodeOf(connection.server)));
    const auto listener = find(table, inodeOf(connection.listener));
    ASSERT_TRUE(listener);
    EXPECT_TRUE(listener->listening);
    EXPECT_FALSE(ConnectionActivity::showsWork(*listener, 3600));

    letTheKernelClockTick();
    send(connection.client, "request");
    listed = find(table, client);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(ConnectionActivity::isWaitingForAnswer(*listed));

    EXPECT_EQ(receive(connection.server), "request");
    letTheKernelClockTick();
    send(connection.server, "answer");
    EXPECT_EQ(receive(connection.client), "answer");
    listed = find(table, client);
    ASSERT_TRUE(listed);
    EXPECT_FALSE(ConnectionActivity::isWaitingForAnswer(*listed));
    EXPECT_LT(listed->msSinceDataReceived, listed->msSinceDataSent);

    // Once the answer is older than the threshold, the connection shows no work.
    EXPECT_TRUE(eventually([&] {
        const auto now = find(table, client);
        return now && !ConnectionActivity::showsWork(*now, 0.1);
    }));
}

TEST_P(SockDiagConnections, ARequestSentAsSoonAsConnectedIsWaiting) {
    LoopbackConnection connection;
    if (!connection.open(GetParam()))
        GTEST_SKIP() << "no loopback for this address family";
    const SockDiagConnectionTable table;
    send(connection.client, "request");
    auto listed = find(table, inodeOf(connection.client));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->dataSent);
    EXPECT_FALSE(listed->dataReceived);
    EXPECT_TRUE(ConnectionActivity::isWaitingForAnswer(*listed));
    // The server's end has received the request and sent nothing.
    listed = find(table, inodeOf(connection.server));
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->dataSent);
    EXPECT_TRUE(listed->dataReceived);
    EXPECT_FALSE(ConnectionActivity::isWaitingForAnswer(*listed));
}

TEST_P(SockDiagConnections, TheTwoEndsOfAConnectionOnThisMachineNameEachOther) {
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "IPv4 client, IPv6 server" : "one family");
        if (mapped && GetParam() == AF_INET)
            continue;
        LoopbackConnection connection;
        if (!connection.open(GetParam(), mapped))
            GTEST_SKIP() << "no loopback for this address family";
        const SockDiagConnectionTable table;
        const auto client = find(table, inodeOf(connection.client), {inodeOf(connection.server)});
        const auto server = find(table, inodeOf(connection.server), {inodeOf(connection.client)});
        ASSERT_TRUE(client && server);
        EXPECT_EQ(client->peerInode, inodeOf(connection.server));
        EXPECT_EQ(server->peerInode, inodeOf(connection.client));
        // The other end is named only when it was asked about too.
        EXPECT_EQ(find(table, inodeOf(connection.client))->peerInode, 0u);
    }

    // A connection the server has not taken yet: its other end is no descriptor's socket.
    LoopbackConnection waiting;
    ASSERT_TRUE(waiting.open(GetParam()));
    const int second = ::socket(GetParam(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(waiting.listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(second, reinterpret_cast<sockaddr*>(&address), length), 0);
    const auto listed = find(SockDiagConnectionTable(), inodeOf(second));
    ::close(second);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->peerInode, 0u);
}

TEST_P(SockDiagConnections, AConnectionTakenInByAListenerNamesIt) {
    for (const bool anyAddress : {false, true})
        for (const bool mapped : {false, true}) {
            SCOPED_TRACE(std::string(anyAddress ? "any address" : "loopback") +
                         (mapped ? ", IPv4 client, IPv6 server" : ""));
            if (mapped && (GetParam() == AF_INET || anyAddress))
                continue;
            LoopbackConnection connection;
            if (!connection.open(GetParam(), mapped, anyAddress))
                GTEST_SKIP() << "no loopback for this address family";
            const SockDiagConnectionTable table;
            const std::uint64_t listener = inodeOf(connection.listener);
            const auto server = find(table, inodeOf(connection.server), {listener});
            const auto client = find(table, inodeOf(connection.client), {listener});
            ASSERT_TRUE(server && client);
            EXPECT_EQ(server->listenerInode, listener);
            EXPECT_EQ(client->listenerInode, 0u) << "the client opened its connection";
            EXPECT_EQ(find(table, inodeOf(connection.server))->listenerInode, 0u)
                << "the listener was not asked about";
        }
}

TEST_P(SockDiagConnections, OnlyTheAskedSocketsAreListed) {
    LoopbackConnection connection;
    if (!connection.open(GetParam()))
        GTEST_SKIP() << "no loopback for this address family";
    const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    const auto listing =
        SockDiagConnectionTable().connections({inodeOf(connection.client), inodeOf(other)}, {});
    ::close(other);
    EXPECT_TRUE(listing.complete);
    ASSERT_EQ(listing.sockets.size(), 1u) << "no socket of another program, no Unix socket";
    EXPECT_EQ(listing.sockets.front().inode, inodeOf(connection.client));
    EXPECT_EQ(SockDiagConnectionTable().connections({}, {}), TcpConnectionTable::Listing{});
}

// Another user's many sockets (of a real other uid, in a control group of its own as systemd
// puts a user): looking among the sockets of our group, the kernel keeps theirs to itself; looking
// among every socket, they are not kept and hide none of ours, and a listing that cannot go over
// them all in its time says so.
class SockDiagConnectionsAmongOthers : public ::testing::Test {
  protected:
    testing::PrivateNetwork network;
};

TEST_F(SockDiagConnectionsAmongOthers, AnotherUsersSocketsStayInTheKernelOrAreNotKept) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    LoopbackConnection connection;
    ASSERT_TRUE(connection.open(AF_INET));
    const testing::OtherUserSockets others(20000);
    LoopbackConnection later;
    ASSERT_TRUE(later.open(AF_INET));
    const std::unordered_set<std::uint64_t> ours = {inodeOf(connection.client),
                                                    inodeOf(connection.server),
                                                    inodeOf(later.client), inodeOf(later.server)};
    const auto listed = [](const TcpConnectionTable::Listing& listing) {
        std::unordered_set<std::uint64_t> inodes;
        for (const auto& socket : listing.sockets)
            inodes.insert(socket.inode);
        return inodes;
    };

    const auto all = SockDiagConnectionTable().connections(ours, {});
    EXPECT_TRUE(all.complete);
    EXPECT_EQ(listed(all), ours);

    const auto group = LinuxProcessTable().cgroupId(LinuxProcessTable::currentPid());
    if (group) {
        const auto ofOurs = SockDiagConnectionTable().connections(ours, {*group});
        EXPECT_TRUE(ofOurs.complete);
        EXPECT_EQ(listed(ofOurs), ours);
        if (network.entered() && others.inGroupOfTheirOwn()) {
            EXPECT_GE(all.looked, 20000u) << "among every socket, the others' too";
            EXPECT_LT(ofOurs.looked, 100u) << "the others' sockets stayed in the kernel";
        }
        // Of a group nobody is in, nothing; of several, those of each.
        EXPECT_TRUE(SockDiagConnectionTable().connections(ours, {~0ull}).sockets.empty());
        EXPECT_EQ(listed(SockDiagConnectionTable().connections(ours, {~0ull, *group, 12345})),
                  ours);
    }

    // With no time to go over them, the listing is cut short, keeping what it saw.
    const auto cut = SockDiagConnectionTable(0).connections(ours, {});
    EXPECT_FALSE(cut.complete);
    EXPECT_LT(cut.sockets.size(), ours.size());
}

}  // namespace
}  // namespace velantrix
