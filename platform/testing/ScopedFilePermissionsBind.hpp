#pragma once

#include <cstdint>

namespace velantrix::testing {

// While it lives, the permissions of files bind the calling thread as they bind any user: the
// capabilities that override them (as root's processes have) leave the thread's effective set,
// and come back when it is destroyed. Other threads keep theirs. A thread without them changes
// nothing. Throws std::system_error when the capabilities cannot be read or set.
class ScopedFilePermissionsBind {
  public:
    ScopedFilePermissionsBind();
    ~ScopedFilePermissionsBind();
    ScopedFilePermissionsBind(const ScopedFilePermissionsBind&) = delete;
    ScopedFilePermissionsBind& operator=(const ScopedFilePermissionsBind&) = delete;

  private:
    std::uint32_t effective_ = 0;  // the low word of the effective set before
};

}  // namespace velantrix::testing
