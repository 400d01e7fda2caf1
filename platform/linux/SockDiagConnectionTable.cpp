#include "platform/linux/SockDiagConnectionTable.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/linux/KernelNetlink.hpp"
#include "platform/linux/OwnedFd.hpp"

namespace velantrix {
namespace {

// The kernel's TCP states, as inet_diag numbers them.
constexpr unsigned kEstablished = 1, kSynSent = 2, kFinWait1 = 4, kFinWait2 = 5, kClose = 7,
                   kCloseWait = 8, kLastAck = 9, kClosing = 11;

// Every state of a connection that a process holds: not listeners, nor the kernel's own
// half-open and closed-down entries, which no descriptor names.
constexpr std::uint32_t kListedStates = (1u << kEstablished) | (1u << kSynSent) |
                                        (1u << kFinWait1) | (1u << kFinWait2) | (1u << kClose) |
                                        (1u << kCloseWait) | (1u << kLastAck) | (1u << kClosing);

// Sockets of any user read at most, so that a machine with a huge number of connections does not
// hold up the caller: the listing then holds those found within the bound.
constexpr std::size_t kMaxSocketsRead = 4 * TcpConnectionTable::maxConnections;

// A connection's two ends as the kernel names them: this end's address and port, then the other
// end's, each address in IPv6 form (an IPv4 address mapped into it, as a dual-stack socket names
// an IPv4 peer), so that the two sockets of one connection name each other's ends alike.
using Ends = std::array<unsigned char, 2 * (16 + 2)>;
constexpr std::size_t kEndBytes = Ends().size() / 2;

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
    std::memcpy(end + 16, &port, 2);
}

Ends endsOf(const inet_diag_msg& diag) {
    Ends ends{};
    putEnd(ends.data(), diag.idiag_family, diag.id.idiag_src, diag.id.idiag_sport);
    putEnd(ends.data() + kEndBytes, diag.idiag_family, diag.id.idiag_dst, diag.id.idiag_dport);
    return ends;
}

// What one listing has read so far.
struct Listing {
    std::vector<TcpConnection> connections;
    // The ends of each connection, in the same order.
    std::vector<Ends> ends;
    std::size_t socketsRead = 0;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    bool full() const {
        return connections.size() >= TcpConnectionTable::maxConnections ||
               socketsRead >= kMaxSocketsRead;
    }
};

// Bytes of tcp_info up to the end of tcpi_last_data_recv, and up to the end of the counts of data
// segments (since Linux 4.6): older kernels send a shorter record.
constexpr std::size_t kInfoBytesNeeded =
    offsetof(tcp_info, tcpi_last_data_recv) + sizeof(tcp_info::tcpi_last_data_recv);
constexpr std::size_t kInfoBytesWithSegments =
    offsetof(tcp_info, tcpi_data_segs_out) + sizeof(tcp_info::tcpi_data_segs_out);

// One connection's figures from one inet_diag answer; absent for another user's socket or one
// without a descriptor (inode 0) or without tcp_info.
std::optional<TcpConnection> connectionFrom(const nlmsghdr& header, uid_t uid) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
    if (diag->idiag_uid != uid || diag->idiag_inode == 0)
        return std::nullopt;
    int attributesLength =
        static_cast<int>(header.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *diag));
    for (auto* attribute = reinterpret_cast<const rtattr*>(diag + 1);
         RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
        if (attribute->rta_type != INET_DIAG_INFO || RTA_PAYLOAD(attribute) < kInfoBytesNeeded)
            continue;
        tcp_info info{};
        const std::size_t infoBytes = std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof info);
        std::memcpy(&info, RTA_DATA(attribute), infoBytes);
        TcpConnection connection;
        connection.inode = diag->idiag_inode;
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

// Sends one dump request of the given type and reads its answer into the listing. False when
// the kernel refused or the answer could not be read without waiting.
template <typename Request>
bool dump(int fd, std::uint16_t type, const Request& request, std::uint32_t sequence, uid_t uid,
          Listing& listing) {
    if (!sendRequestToKernel(fd, type, NLM_F_REQUEST | NLM_F_DUMP, sequence, request))
        return false;

    // The kernel fills the next part of a dump while the last one is read, so the answer is
    // always there: a read that would wait means something went wrong.
    for (;;) {
        iovec part{listing.buffer.data(), listing.buffer.size()};
        msghdr received{};
        received.msg_iov = &part;
        received.msg_iovlen = 1;
        ssize_t length;
        do {
            length = ::recvmsg(fd, &received, MSG_DONTWAIT);
        } while (length < 0 && errno == EINTR);
        if (length <= 0 || (received.msg_flags & MSG_TRUNC) != 0)
            return false;
        int remaining = static_cast<int>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(listing.buffer.data());
             NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            if (header->nlmsg_type == NLMSG_ERROR)
                return false;
            if (header->nlmsg_type != type)
                continue;
            ++listing.socketsRead;
            if (auto connection = connectionFrom(*header, uid)) {
                listing.connections.push_back(*connection);
                listing.ends.push_back(
                    endsOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header))));
            }
            if (listing.full())
                return true;
        }
    }
}

// Both families in one pass over the kernel's table of connections: the older form of the
// request asks for any family.
bool dumpBothFamilies(int fd, std::uint32_t sequence, uid_t uid, Listing& listing) {
    inet_diag_req request{};
    request.idiag_family = AF_INET;
    request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    request.idiag_states = kListedStates;
    return dump(fd, TCPDIAG_GETSOCK, request, sequence, uid, listing);
}

bool dumpFamily(int fd, std::uint8_t family, std::uint32_t sequence, uid_t uid, Listing& listing) {
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    request.idiag_states = kListedStates;
    return dump(fd, SOCK_DIAG_BY_FAMILY, request, sequence, uid, listing);
}

// Gives each connection whose other end is a listed socket that socket's inode: its ends are
// that socket's ends swapped.
std::vector<TcpConnection> withPeers(Listing& listing) {
    std::unordered_map<Ends, std::uint64_t, EndsHash> inodeByEnds;
    inodeByEnds.reserve(listing.ends.size());
    for (std::size_t i = 0; i < listing.ends.size(); ++i)
        inodeByEnds.emplace(listing.ends[i], listing.connections[i].inode);
    for (std::size_t i = 0; i < listing.ends.size(); ++i) {
        Ends swapped;
        const auto* ends = listing.ends[i].data();
        std::memcpy(swapped.data(), ends + kEndBytes, kEndBytes);
        std::memcpy(swapped.data() + kEndBytes, ends, kEndBytes);
        if (const auto peer = inodeByEnds.find(swapped); peer != inodeByEnds.end())
            listing.connections[i].peerInode = peer->second;
    }
    return std::move(listing.connections);
}

}  // namespace

SockDiagConnectionTable::SockDiagConnectionTable() : uid_(::getuid()) {}

SockDiagConnectionTable::SockDiagConnectionTable(uid_t uid) : uid_(uid) {}

std::optional<std::vector<TcpConnection>> SockDiagConnectionTable::connections() const {
    OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return std::nullopt;
    Listing listing;
    if (dumpBothFamilies(fd.get(), 1, uid_, listing))
        return withPeers(listing);
    // A kernel without the older request: one pass for each family.
    listing = Listing();
    std::uint32_t sequence = 2;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
        if (!dumpFamily(fd.get(), family, sequence++, uid_, listing))
            return std::nullopt;
        if (listing.full())
            break;
    }
    return withPeers(listing);
}

}  // namespace velantrix
