#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/PeerProcess.hpp"

namespace velantrix {

// Who built a program, as the caller check understands it: the program's identifier and the team
// that stands behind it. Either may be unknown.
struct CodeIdentity {
    std::optional<std::string> identifier;
    std::optional<std::string> team;

    bool operator==(const CodeIdentity&) const = default;
};

// How far a look for the other holders of a peer's connection may go: it reads the descriptors of
// every process of the peer's user, which that user can make as many as it likes. Past either
// bound the holders count as unknown. By default there is none.
struct HolderSearchLimits {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Descriptors of the peer's user's processes, together.
    std::size_t maxDescriptors = std::numeric_limits<std::size_t>::max();
};

// The other holders of a peer's connection that were found, and, when not all of them could be,
// why not ("the kernel's socket diagnostics (unix_diag) did not answer").
struct OtherHolders {
    std::vector<CodeIdentity> identities;
    std::optional<std::string> unknownBecause;
};

// Where identities come from. On Linux: the executable's file name, and its owner as team when
// nobody but the owner can change it (see ProcCodeIdentitySource).
class CodeIdentitySource {
  public:
    virtual ~CodeIdentitySource() = default;
    // The identity of a connected peer; both fields absent when it cannot be established.
    virtual CodeIdentity identityOf(const PeerProcess& peer) const = 0;
    // The identity of the running program, computed the same way.
    virtual CodeIdentity ownIdentity() const = 0;
    // The identities of the other processes that also hold the peer's end of the connection (a
    // process that connected, then forked and exec'd, leaves its child holding it), each
    // computed as identityOf computes the peer's, within the limits. By default: nobody else.
    virtual OtherHolders otherHoldersOf(const PeerProcess&, const HolderSearchLimits&) const {
        return {};
    }
};

}  // namespace velantrix
