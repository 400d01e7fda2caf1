#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velantrix::testing {

// Whether the calling process has no child process left to reap.
bool noChildLeftToReap();

// Runs body in a forked copy of this process, which exits when body returns; gives its process id.
std::int32_t runInForkedProcess(const std::function<void()>& body);
// Kills the process with SIGKILL and reaps it (a child of this process).
void killAndReap(std::int32_t pid);
// Whether the process ends within the seconds (it need not be reaped); one still running then is
// killed.
bool endsWithin(std::int32_t pid, double seconds);

// The short name of a signal number ("TERM", "KILL", "USR1", ...), or the number as text when
// the system knows no name for it.
std::string signalName(int signal);

// While it lives, the calling thread blocks SIGUSR2 and SIGTERM and the process ignores SIGINT:
// signal state that a started program must not inherit. Restores both on destruction.
class ScopedInheritableSignalState {
  public:
    ScopedInheritableSignalState();
    ~ScopedInheritableSignalState();
    ScopedInheritableSignalState(const ScopedInheritableSignalState&) = delete;
    ScopedInheritableSignalState& operator=(const ScopedInheritableSignalState&) = delete;

  private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// /dev/null opened without close-on-exec: a descriptor that a started program must not inherit.
// Closed on destruction.
class InheritableDescriptor {
  public:
    InheritableDescriptor();
    ~InheritableDescriptor();
    InheritableDescriptor(const InheritableDescriptor&) = delete;
    InheritableDescriptor& operator=(const InheritableDescriptor&) = delete;

    // The descriptor number, or -1 when it could not be opened.
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace velantrix::testing
