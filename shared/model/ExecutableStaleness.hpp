#pragma once

#include <optional>
#include <string>

#include "platform/ExecutableFile.hpp"

namespace velantrix {

// Notices that the running program's executable file was replaced on disk since start (an update
// installed a new build while the old code still runs). Compares file identity, not content.
class ExecutableStaleness {
  public:
    using Signature = FileSignature;

    // For the running program's own executable.
    ExecutableStaleness();
    // For the file at path, taken as it is now; no path or an unreadable file gives a record that
    // never reports stale.
    explicit ExecutableStaleness(std::optional<std::string> path);

    // The running program's executable, resolved through symbolic links; the unresolved path
    // when resolving fails; absent when the platform cannot tell.
    static std::optional<std::string> currentExecutablePath();

    const std::optional<std::string>& path() const { return path_; }
    const std::optional<Signature>& launchSignature() const { return launchSignature_; }

    // True when the file at path now has another identity than at launch. A file that cannot be
    // read now (deleted, say) is not stale.
    bool isStale() const;

  private:
    std::optional<std::string> path_;
    std::optional<Signature> launchSignature_;
};

}  // namespace velantrix
