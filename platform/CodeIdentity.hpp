#pragma once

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
    // computed as identityOf computes the peer's. Absent when that cannot be found out. By
    // default: nobody else.
    virtual std::optional<std::vector<CodeIdentity>> otherHoldersOf(const PeerProcess&) const {
        return std::vector<CodeIdentity>{};
    }
};

}  // namespace velantrix
