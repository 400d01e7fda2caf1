#pragma once

#include <cstdint>
#include <string>

#include "platform/CodeIdentity.hpp"
#include "platform/linux/OpenInRoot.hpp"

namespace velantrix {

// Identities read from /proc: identifier = the file name of /proc/<pid>/exe (" (deleted)"
// stripped); team = the executable's owner uid in decimal, present only when the file and the
// folder holding it have the same owner and neither is writable by group or others, on a file
// system not mounted nosuid (where users mount file systems of their own, owners are theirs to
// choose). A peer's mounts are those it sees (the system's, see below); this program's own are
// judged on pid 1's mount table, not on the view a sandbox may give this program.
//
// A name and an owner are cheap to fake on Linux, so a peer has no identity at all (and so is
// refused) when:
// - it lives in another user namespace than this process, or in another mount namespace than
//   pid 1 (this process's own when pid 1's cannot be read);
// - the uid it connected with does not own its /proc entry (its pid was reused meanwhile);
// - it has exited by the time its executable was read.
// Its executable and folder are reached through the peer's own view of the file system
// (/proc/<pid>/root), not this process's. When this program has a team itself (an install that
// only its owner can change), a peer also has no identity when it is being traced or when any
// executable file it has mapped (a preloaded library, say) fails that same rule or belongs to
// another team.
class ProcCodeIdentitySource final : public CodeIdentitySource {
  public:
    // resolution: how the peer's folders are opened inside its root (the walk where openat2 is
    // refused, unless told otherwise).
    explicit ProcCodeIdentitySource(std::string procRoot = "/proc",
                                    InRootResolution resolution = InRootResolution::automatic);

    CodeIdentity identityOf(const PeerProcess& peer) const override;
    CodeIdentity ownIdentity() const override;
    // The other processes of the peer's uid that hold the peer's end of the connection, found
    // through the socket diagnostics and their descriptors, each judged as a peer is. Unknown,
    // and logged, when the kernel's socket diagnostics do not answer or the descriptors of a
    // process of the peer's uid cannot be read; unknown, and left to the caller to tell, when the
    // peer's uid holds more descriptors than the limits let it read or the deadline passes.
    OtherHolders otherHoldersOf(const PeerProcess& peer,
                                const HolderSearchLimits& limits) const override;

    // The identity of an executable link or path ("/proc/<pid>/exe" or a plain file), as this
    // process sees it. With systemMounts (a mount table such as pid 1's), whether the file system
    // holding it is mounted nosuid is judged there, when that table can be read.
    static CodeIdentity identityOfExecutable(const std::string& exeLink,
                                             const std::string& systemMounts = {});

  private:
    CodeIdentity identityOfProcess(std::int32_t pid, std::uint32_t uid,
                                   const CodeIdentity& own) const;
    // This program's identity, its team dropped when it has no identifier.
    CodeIdentity ownForChecks() const;

    std::string procRoot_;
    InRootResolution resolution_;
};

}  // namespace velantrix
