#pragma once

#include <string>

#include "platform/CodeIdentity.hpp"

namespace velantrix {

// Identities read from /proc: identifier = the file name of /proc/<pid>/exe (" (deleted)"
// stripped); team = the executable's owner uid in decimal, present only when neither the file nor
// the folder holding it is writable by group or others. A peer's executable is read through its
// pinned process handle: when the process is gone by the time the link was read (its pid may
// already belong to someone else), the identity is unknown.
class ProcCodeIdentitySource final : public CodeIdentitySource {
  public:
    explicit ProcCodeIdentitySource(std::string procRoot = "/proc");

    CodeIdentity identityOf(const PeerProcess& peer) const override;
    CodeIdentity ownIdentity() const override;

    // The identity of an executable link or path ("/proc/<pid>/exe" or a plain file).
    static CodeIdentity identityOfExecutable(const std::string& exeLink);

  private:
    std::string procRoot_;
};

}  // namespace velantrix
