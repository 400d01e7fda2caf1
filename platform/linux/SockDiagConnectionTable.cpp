#include "platform/linux/SockDiagConnectionTable.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/linux/KernelNetlink.hpp"
#include "platform/linux/OwnedFd.hpp"

namespace velantrix {
namespace {

// The kernel's TCP states, as inet_diag numbers them.
constexpr unsigned kEstablished = 1, kSynSent = 2, kFinWait1 = 4, kFinWait2 = 5, kClose = 7,
                   kCloseWait = 8, kLastAck = 9, kListen = 10, kClosing = 11;

// Every state of a socket that a process holds: listeners and connections, not the kernel's own
// half-open and closed-down entries, which no descriptor names.
constexpr std::uint32_t kListedStates =
    (1u << kEstablished) | (1u << kSynSent) | (1u << kFinWait1) | (1u << kFinWait2) |
    (1u << kClose) | (1u << kCloseWait) | (1u << kLastAck) | (1u << kListen) | (1u << kClosing);

// A connection's two ends as the kernel names them: this end's address and port, then the other
// end's, each address in IPv6 form (an IPv4 address mapped into it, as a dual-stack socket names
// an IPv4 peer), so that the two sockets of one connection name each other's ends alike.
using Ends = std::array<unsigned char, 2 * (16 + 2)>;
constexpr std::size_t kEndBytes = Ends().size() / 2;
constexpr std::size_t kAddressBytes = 16;

struct EndsHash {
    std::size_t operator()(const Ends& ends) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(ends.data()), ends.size()));
    }
};

void putEnd(unsigned char* end, std::uint8_t family, const std::uint32_t (&address)[4],
            std::uint16_t port) {
    if (family == AF_INET) {
        end[10] = end[11] = 0xff;
        std::memcpy(end + 12, &address[0], 4);
    } else {
        std::memcpy(end, address, 16);
    }
    std::memcpy(end + kAddressBytes, &port, 2);
}

Ends endsOf(const inet_diag_msg& diag) {
    Ends ends{};
    putEnd(ends.data(), diag.idiag_family, diag.id.idiag_src, diag.id.idiag_sport);
    putEnd(ends.data() + kEndBytes, diag.idiag_family, diag.id.idiag_dst, diag.id.idiag_dport);
    return ends;
}

// Whether a listener's own end takes connections to the given end of this machine: the same
// port, and the same address or any address (of IPv4 only, for an IPv4 listener).
bool listenerTakes(const Ends& listener, const Ends& connection) {
    const unsigned char* address = listener.data();
    if (std::memcmp(address + kAddressBytes, connection.data() + kAddressBytes, 2) != 0)
        return false;
    static constexpr unsigned char anyIPv6[kAddressBytes] = {};
    static constexpr unsigned char anyIPv4[kAddressBytes] = {0, 0, 0,    0,    0, 0, 0, 0,
                                                             0, 0, 0xff, 0xff, 0, 0, 0, 0};
    if (std::memcmp(address, anyIPv6, kAddressBytes) == 0)
        return true;
    if (std::memcmp(address, anyIPv4, kAddressBytes) == 0)
        return std::memcmp(connection.data(), anyIPv4, 12) == 0;
    return std::memcmp(address, connection.data(), kAddressBytes) == 0;
}

// What one listing has kept so far: the asked sockets only, so that what it holds is bounded by
// them, however many sockets others have.
struct Dump {
    Dump(const std::unordered_set<std::uint64_t>& asked, double maxSeconds)
        : asked(asked),
          deadline(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(maxSeconds))) {}

    const std::unordered_set<std::uint64_t>& asked;
    const std::chrono::steady_clock::time_point deadline;
    std::vector<TcpConnection> sockets;
    // The ends of each socket, in the same order.
    std::vector<Ends> ends;
    // Every socket the kernel handed over.
    std::size_t looked = 0;
    std::vector<char> buffer = std::vector<char>(64 * 1024);

    // Forgets what a refused dump left, for another.
    void clear() {
        sockets.clear();
        ends.clear();
        looked = 0;
    }
};

// Bytes of tcp_info up to the end of tcpi_last_data_recv, and up to the end of the counts of data
// segments (since Linux 4.6): older kernels send a shorter record.
constexpr std::size_t kInfoBytesNeeded =
    offsetof(tcp_info, tcpi_last_data_recv) + sizeof(tcp_info::tcpi_last_data_recv);
constexpr std::size_t kInfoBytesWithSegments =
    offsetof(tcp_info, tcpi_data_segs_out) + sizeof(tcp_info::tcpi_data_segs_out);

// One socket's figures from one inet_diag answer; absent for one that was not asked about
// (another program's, another user's, or one without a descriptor, inode 0) or, for a
// connection, without tcp_info.
std::optional<TcpConnection> socketFrom(const nlmsghdr& header,
                                        const std::unordered_set<std::uint64_t>& asked) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
    if (diag->idiag_inode == 0 || !asked.contains(diag->idiag_inode))
        return std::nullopt;
    TcpConnection connection;
    connection.inode = diag->idiag_inode;
    if (diag->idiag_state == kListen) {
        connection.listening = true;
        connection.dataSent = connection.dataReceived = false;
        return connection;
    }
    int attributesLength =
        static_cast<int>(header.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *diag));
    for (auto* attribute = reinterpret_cast<const rtattr*>(diag + 1);
         RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
        if (attribute->rta_type != INET_DIAG_INFO || RTA_PAYLOAD(attribute) < kInfoBytesNeeded)
            continue;
        tcp_info info{};
        const std::size_t infoBytes = std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof info);
        std::memcpy(&info, RTA_DATA(attribute), infoBytes);
        connection.established = diag->idiag_state == kEstablished;
        connection.msSinceDataSent = info.tcpi_last_data_sent;
        connection.msSinceDataReceived = info.tcpi_last_data_recv;
        if (infoBytes >= kInfoBytesWithSegments) {
            connection.dataSent = info.tcpi_data_segs_out > 0;
            connection.dataReceived = info.tcpi_data_segs_in > 0;
        }
        return connection;
    }
    return std::nullopt;
}

enum class Outcome { done, refused, cutShort };

// A dump request: its record, then the filter (bytecode) when there is one.
template <typename Record>
std::vector<unsigned char> requestWith(const Record& record,
                                       const std::vector<unsigned char>& filter) {
    std::vector<unsigned char> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    if (filter.empty())
        return bytes;
    nlattr attribute{};
    attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + filter.size());
    attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    bytes.resize(NLMSG_ALIGN(bytes.size()));
    const auto* header = reinterpret_cast<const unsigned char*>(&attribute);
    bytes.insert(bytes.end(), header, header + sizeof attribute);
    bytes.insert(bytes.end(), filter.begin(), filter.end());
    return bytes;
}

// Sends one dump request of the given type and reads its answer into the listing, until it ends
// or the listing's time is up.
Outcome dump(int fd, std::uint16_t type, const std::vector<unsigned char>& request,
             std::uint32_t sequence, Dump& listing) {
    if (!sendRequestToKernel(fd, type, NLM_F_REQUEST | NLM_F_DUMP, sequence, request.data(),
                             request.size()))
        return Outcome::refused;

    // The kernel fills the next part of a dump while the last one is read, so the answer is
    // always there: a read that would wait means something went wrong.
    for (;;) {
        if (std::chrono::steady_clock::now() >= listing.deadline)
            return Outcome::cutShort;
        iovec part{listing.buffer.data(), listing.buffer.size()};
        msghdr received{};
        received.msg_iov = &part;
        received.msg_iovlen = 1;
        ssize_t length;
        do {
            length = ::recvmsg(fd, &received, MSG_DONTWAIT);
        } while (length < 0 && errno == EINTR);
        if (length <= 0 || (received.msg_flags & MSG_TRUNC) != 0)
            return Outcome::refused;
        int remaining = static_cast<int>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(listing.buffer.data());
             NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_type == NLMSG_DONE)
                return Outcome::done;
            if (header->nlmsg_type == NLMSG_ERROR)
                return Outcome::refused;
            if (header->nlmsg_type != type)
                continue;
            ++listing.looked;
            if (auto socket = socketFrom(*header, listing.asked)) {
                listing.sockets.push_back(*socket);
                listing.ends.push_back(
                    endsOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header))));
            }
        }
    }
}

// Both families in one pass over the kernel's table of connections: the older form of the
// request asks for any family.
Outcome dumpBothFamilies(int fd, std::uint32_t sequence, const std::vector<unsigned char>& filter,
                         Dump& listing) {
    inet_diag_req request{};
    request.idiag_family = AF_INET;
    request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    request.idiag_states = kListedStates;
    return dump(fd, TCPDIAG_GETSOCK, requestWith(request, filter), sequence, listing);
}

Outcome dumpFamily(int fd, std::uint8_t family, std::uint32_t sequence,
                   const std::vector<unsigned char>& filter, Dump& listing) {
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    request.idiag_states = kListedStates;
    return dump(fd, SOCK_DIAG_BY_FAMILY, requestWith(request, filter), sequence, listing);
}

// Lists the sockets the filter keeps (every one without a filter) into the listing: both families
// in one pass, or on a kernel without the older request, one pass for each family on a socket of
// its own (the refused dump may have left parts of its answer behind).
Outcome list(const std::vector<unsigned char>& filter, Dump& listing) {
    OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return Outcome::refused;
    if (const Outcome both = dumpBothFamilies(fd.get(), 1, filter, listing);
        both != Outcome::refused)
        return both;
    listing.clear();
    fd = OwnedFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return Outcome::refused;
    std::uint32_t sequence = 2;
    for (const std::uint8_t family : {AF_INET, AF_INET6})
        if (const Outcome outcome = dumpFamily(fd.get(), family, sequence++, filter, listing);
            outcome != Outcome::done)
            return outcome;
    return Outcome::done;
}

// The kernel's filter that keeps the sockets made in any of the groups: a test of the socket's
// group for each, the first that holds jumping past the end (which keeps the socket), the last
// that fails jumping one step beyond it (which drops it). The kernel checks a filter along the
// steps taken when a test holds, so each test but the last is followed by a jump to the end,
// which a test that holds comes to and one that fails leaps over.
std::vector<unsigned char> groupFilter(const std::vector<std::uint64_t>& groups) {
    constexpr std::size_t kTest = sizeof(inet_diag_bc_op) + sizeof(std::uint64_t);
    constexpr std::size_t kJump = sizeof(inet_diag_bc_op);
    std::vector<unsigned char> filter;
    const auto put = [&](inet_diag_bc_op op) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&op);
        filter.insert(filter.end(), bytes, bytes + sizeof op);
    };
    const std::size_t length = groups.size() * (kTest + kJump) - kJump;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        put({INET_DIAG_BC_CGROUP_COND, kTest, kTest + kJump});
        const auto* id = reinterpret_cast<const unsigned char*>(&groups[i]);
        filter.insert(filter.end(), id, id + sizeof groups[i]);
        if (i + 1 < groups.size())
            put({INET_DIAG_BC_JMP, kJump, static_cast<std::uint16_t>(length - filter.size())});
    }
    return filter;
}

// Gives each connection whose other end is a listed socket that socket's inode (its ends are
// that socket's ends swapped), and each that a listed listener took in that listener's inode.
TcpConnectionTable::Listing withPeers(Dump& listing, bool complete) {
    std::unordered_map<Ends, std::uint64_t, EndsHash> inodeByEnds;
    std::unordered_multimap<std::uint16_t, std::size_t> listenersByPort;
    inodeByEnds.reserve(listing.ends.size());
    for (std::size_t i = 0; i < listing.ends.size(); ++i) {
        if (!listing.sockets[i].listening) {
            inodeByEnds.emplace(listing.ends[i], listing.sockets[i].inode);
            continue;
        }
        std::uint16_t port;
        std::memcpy(&port, listing.ends[i].data() + kAddressBytes, 2);
        listenersByPort.emplace(port, i);
    }
    for (std::size_t i = 0; i < listing.ends.size(); ++i) {
        TcpConnection& connection = listing.sockets[i];
        if (connection.listening)
            continue;
        Ends swapped;
        const auto* ends = listing.ends[i].data();
        std::memcpy(swapped.data(), ends + kEndBytes, kEndBytes);
        std::memcpy(swapped.data() + kEndBytes, ends, kEndBytes);
        if (const auto peer = inodeByEnds.find(swapped); peer != inodeByEnds.end())
            connection.peerInode = peer->second;
        std::uint16_t port;
        std::memcpy(&port, ends + kAddressBytes, 2);
        const auto [first, last] = listenersByPort.equal_range(port);
        for (auto listener = first; listener != last; ++listener)
            if (listenerTakes(listing.ends[listener->second], listing.ends[i])) {
                connection.listenerInode = listing.sockets[listener->second].inode;
                break;
            }
    }
    return {std::move(listing.sockets), complete, listing.looked};
}

}  // namespace

SockDiagConnectionTable::SockDiagConnectionTable(double maxSeconds) : maxSeconds_(maxSeconds) {}

TcpConnectionTable::Listing SockDiagConnectionTable::connections(
    const std::unordered_set<std::uint64_t>& inodes,
    const std::vector<std::uint64_t>& groups) const {
    if (inodes.empty())
        return {};
    Dump listing(inodes, maxSeconds_);
    // Others' sockets stay in the kernel where it can tell the groups apart; a kernel that
    // refuses the filter lists them all.
    if (!groups.empty() && groups.size() <= maxGroups) {
        if (const Outcome outcome = list(groupFilter(groups), listing); outcome != Outcome::refused)
            return withPeers(listing, outcome == Outcome::done);
        listing.clear();
    }
    const Outcome outcome = list({}, listing);
    return withPeers(listing, outcome == Outcome::done);
}

}  // namespace velantrix
